# Packaging: how the libraries are built as shared objects, installed, and found again by other
# projects through vornConfig.cmake or pkg-config.
#
# Compiled libraries hide every symbol that their headers do not mark with the library's export
# macro (VORN_EXPORT, ROBOT_TIME_EXPORT, VORN_SENSOR_MSGS_EXPORT), so that only the public
# interface is part of the ABI. Before 1.0 a minor release may change that ABI, so the soname
# carries major and minor version (libvorn.so.0.1) and the package version file accepts only the
# same minor version.

include(GNUInstallDirs)
include(GenerateExportHeader)
include(CMakePackageConfigHelpers)

set(VORN_SOVERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}")
set(VORN_CMAKE_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/vorn")

# vorn_install_rpath(target directory): the installed `target`, placed in `directory` under the
# prefix, finds the project's shared libraries through a path relative to its own location, so
# that it starts without LD_LIBRARY_PATH from wherever the prefix is, moved trees included.
function(vorn_install_rpath target directory)
  if(APPLE)
    set(origin "@loader_path")
  else()
    set(origin "$ORIGIN")
  endif()
  file(RELATIVE_PATH to_libdir "/${directory}" "/${CMAKE_INSTALL_LIBDIR}")
  if(to_libdir STREQUAL "")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${origin}")
  else()
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${origin}/${to_libdir}")
  endif()
endfunction()

# vorn_compiled_library(target EXPORT_HEADER <dir/name_export.h>
#                       DESCRIPTION <text> [REQUIRES <pkg-config module>...]):
# hidden visibility, versioned soname and a relative search path for its own dependencies (the
# project's libraries beside it) for the compiled library `target`, its export-macro
# header generated as <dir/name_export.h> beside its public headers, and, when VORN_INSTALL is
# on, the installation of that header and of the library's pkg-config file.
function(vorn_compiled_library target)
  cmake_parse_arguments(ARG "" "EXPORT_HEADER;DESCRIPTION" "REQUIRES" ${ARGN})
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${VORN_SOVERSION})
  # A program that links only this library must not need LD_LIBRARY_PATH for the libraries this
  # one links: a program's own run path does not reach its libraries' dependencies.
  vorn_install_rpath(${target} "${CMAKE_INSTALL_LIBDIR}")
  # Calls inside the library go straight to its own functions, and may be inlined, instead of
  # through the symbol table: nothing replaces an exported function of these libraries at load
  # time.
  target_compile_options(${target} PRIVATE
                         $<$<CXX_COMPILER_ID:GNU,Clang>:-fno-semantic-interposition>)

  set(generated_include_dir "${CMAKE_CURRENT_BINARY_DIR}/include")
  generate_export_header(${target} EXPORT_FILE_NAME "${generated_include_dir}/${ARG_EXPORT_HEADER}")
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${generated_include_dir}>)

  # In a static archive the export macros expand to nothing, so that a shared library linking the
  # archive does not re-export vorn's symbols.
  string(TOUPPER "${target}_STATIC_DEFINE" static_define)
  get_target_property(type ${target} TYPE)
  set(PC_CFLAGS "")
  if(type STREQUAL "STATIC_LIBRARY")
    target_compile_definitions(${target} PUBLIC ${static_define})
    set(PC_CFLAGS " -D${static_define}")
  endif()

  if(NOT VORN_INSTALL)
    return()
  endif()
  get_filename_component(export_header_dir "${ARG_EXPORT_HEADER}" DIRECTORY)
  install(FILES "${generated_include_dir}/${ARG_EXPORT_HEADER}"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/${export_header_dir}")

  # The pkg-config file locates the prefix from its own directory, so the installed tree may be
  # moved, or installed with `cmake --install --prefix` into a prefix chosen only then.
  set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  file(RELATIVE_PATH PC_PREFIX_FROM_PCFILEDIR "/${pc_dir}" "/")
  string(REGEX REPLACE "/$" "" PC_PREFIX_FROM_PCFILEDIR "${PC_PREFIX_FROM_PCFILEDIR}")
  set(PC_NAME ${target})
  set(PC_DESCRIPTION "${ARG_DESCRIPTION}")
  list(JOIN ARG_REQUIRES " " PC_REQUIRES)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/library.pc.in"
                 "${CMAKE_CURRENT_BINARY_DIR}/${target}.pc" @ONLY)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${target}.pc" DESTINATION "${pc_dir}")
endfunction()

# vorn_install_library(target): installs the library `target` into the package's export set and
# the public headers under its directory's include/; nothing when VORN_INSTALL is off.
function(vorn_install_library target)
  if(NOT VORN_INSTALL)
    return()
  endif()
  install(TARGETS ${target} EXPORT vornTargets
          LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
          ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
          RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  install(DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/include/"
          DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
endfunction()

# vorn_install_package(): the targets file with the namespaced targets (vorn::vorn and the
# others), vornConfig.cmake and vornConfigVersion.cmake. Called once, after every library.
function(vorn_install_package)
  install(EXPORT vornTargets NAMESPACE vorn:: DESTINATION "${VORN_CMAKE_INSTALL_DIR}")
  get_target_property(sensor_msgs_type vorn_sensor_msgs TYPE)
  if(sensor_msgs_type STREQUAL "STATIC_LIBRARY")
    set(VORN_STATIC_ARCHIVES ON)
  else()
    set(VORN_STATIC_ARCHIVES OFF)
  endif()
  if(TARGET vorn_dds)
    set(VORN_WITH_DDS ON)
  else()
    set(VORN_WITH_DDS OFF)
  endif()
  configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/vornConfig.cmake.in"
                                "${PROJECT_BINARY_DIR}/vornConfig.cmake"
                                INSTALL_DESTINATION "${VORN_CMAKE_INSTALL_DIR}")
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/vornConfigVersion.cmake"
                                   COMPATIBILITY SameMinorVersion)
  install(FILES "${PROJECT_BINARY_DIR}/vornConfig.cmake" "${PROJECT_BINARY_DIR}/vornConfigVersion.cmake"
          DESTINATION "${VORN_CMAKE_INSTALL_DIR}")
endfunction()
