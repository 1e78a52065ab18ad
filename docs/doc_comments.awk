# Doxygen input filter: reads a header written in the project's comment style and writes it with
# the comments Doxygen should see marked as documentation. The headers keep plain `//` comments,
# read the way a person reads them:
#
#   - the comment that opens a file documents the file;
#   - a comment block directly above declarations, outside any function body, documents every
#     declaration that follows it up to the next blank line, comment or closing brace (one
#     comment above `operator==` and `operator!=` serves both);
#   - a block followed by a blank line is a section note and stays plain;
#   - a trailing comment after a member or enumerator (`double x;  // metres`) documents it;
#   - comments inside function bodies stay plain.
#
# A heading that only names the declaration (the line "toSec" above a blank comment line) is
# dropped, so that the brief is the first sentence that says something. Lines indented by two or
# more further spaces are code examples and become \code blocks, and `<` outside quotes is
# escaped so that texts such as <sec>.<nsec> are not read as HTML. Every input line gives exactly
# one output line, so Doxygen's line numbers stay those of the header.
#
#   awk -f doc_comments.awk header.h

BEGIN {
  depth = 0          # open braces
  kind[0] = "scope"  # "scope" (namespace, class, enum, file) or "body" for each open brace
  pending = ""       # "scope" while a class, namespace or enum head waits for its brace
  ncomment = 0       # comment lines read and not yet written
  ndoc = 0           # documentation lines waiting for the declarations they document
  nrun = 0           # lines of those declarations
  at_file_start = 1
}

# escape_text(s): `<` escaped outside backquoted and double-quoted spans, where Doxygen reads
# text literally anyway.
function escape_text(s,    out, i, c, quote) {
  out = ""
  quote = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (quote == "" && (c == "`" || c == "\"")) quote = c
    else if (c == quote) quote = ""
    else if (c == "<" && quote == "") c = "\\<"
    out = out c
  }
  return out
}

# document(is_file): turns the comment lines read into documentation lines, kept in doc[] until
# the declarations they document have been read.
function document(is_file,    i, line, indent, text, in_code, is_code) {
  in_code = 0
  for (i = 1; i <= ncomment; i++) {
    line = comment_line[i]
    match(line, /^[ \t]*/)
    indent = substr(line, 1, RLENGTH)
    text = substr(line, RLENGTH + 3)
    is_code = (text ~ /^   /)
    # A heading line naming the declaration ("// toSec", then "//") would become its brief.
    if (i == 1 && ncomment > 2 && text ~ /^ [A-Za-z_][A-Za-z0-9_:]*(\(.*\))?$/ &&
        comment_line[2] ~ /^[ \t]*\/\/$/) {
      text = ""
    }
    if (is_code && !in_code) {
      text = " \\code" text
      in_code = 1
    } else if (!is_code && in_code) {
      text = " \\endcode" escape_text(text)
      in_code = 0
    } else if (!is_code) {
      text = escape_text(text)
    }
    if (in_code && i == ncomment) text = text " \\endcode"
    if (is_file && i == 1) text = text " \\file"
    doc[++ndoc] = indent "///" text
  }
  ncomment = 0
}

# write_plain_comments(): writes the comment lines read as they are.
function write_plain_comments(    i) {
  for (i = 1; i <= ncomment; i++) print comment_line[i]
  ncomment = 0
}

# end_run(): writes the waiting documentation and its declarations. When it documents more than
# one declaration, every declaration after the first gets a copy of it in a one-line block before
# its code, so that each is documented wherever Doxygen lists it.
function end_run(    i, copy) {
  copy = ""
  for (i = 1; i <= ndoc; i++) copy = copy substr(doc[i], index(doc[i], "///") + 3)
  for (i = 1; i <= ndoc; i++) print doc[i]
  for (i = 1; i <= nrun; i++) {
    if (i > 1 && starts_declaration[i]) {
      match(run[i], /^[ \t]*/)
      run[i] = substr(run[i], 1, RLENGTH) "/**" copy " */ " substr(run[i], RLENGTH + 1)
    }
    print run[i]
  }
  ndoc = 0
  nrun = 0
  in_run = 0
}

# add_to_run(line): one more line of the declarations that documentation waits for, noting
# whether a declaration starts on it.
function add_to_run(line) {
  starts_declaration[++nrun] = (nrun == 1 || run_declaration_ended)
  run[nrun] = convert_code_line(line)
  run_declaration_ended = (depth == run_depth && run[nrun] ~ /[;}][ \t]*(\/\/.*)?$/)
}

# track_braces(code): follows the braces of one line of code, outside strings and characters.
function track_braces(code,    i, c, quote) {
  quote = ""
  for (i = 1; i <= length(code); i++) {
    c = substr(code, i, 1)
    if (quote != "") {
      if (c == "\\") i++
      else if (c == quote) quote = ""
      continue
    }
    if (c == "\"" || c == "'") {
      quote = c
    } else if (c == "{") {
      depth++
      kind[depth] = (pending == "scope") ? "scope" : "body"
      pending = ""
    } else if (c == "}") {
      if (depth > 0) depth--
    } else if (c == ";" && pending == "scope") {
      pending = ""  # a forward declaration
    }
  }
}

# convert_code_line(line): the line with a trailing member comment marked as documentation, after
# following its braces.
function convert_code_line(line,    code, comment, in_body) {
  in_body = (kind[depth] == "body")
  code = line
  comment = ""
  if (match(line, /[;,][ \t]+\/\/ /) && substr(line, 1, RSTART) !~ /"/) {
    code = substr(line, 1, RSTART)
    comment = substr(line, RSTART + 1)
  }
  if (code ~ /^[ \t]*(template[ \t]*<.*>[ \t]*)?(class|struct|union|enum|namespace)([ \t]|$)/ ||
      code ~ /^[ \t]*(inline[ \t]+)?namespace[ \t]*\{/) {
    pending = "scope"
  }
  track_braces(code)
  if (comment == "" || in_body) return line
  match(comment, /\/\/ /)
  return code substr(comment, 1, RSTART - 1) "///< " escape_text(substr(comment, RSTART + 3))
}

{
  is_comment = ($0 ~ /^[ \t]*\/\//)
  ends_run = is_comment || $0 ~ /^[ \t]*$/ || $0 ~ /^[ \t]*[#}]/ ||
             $0 ~ /^[ \t]*(public|protected|private):/

  # The declarations that documentation waits for go on through the bodies of inline functions
  # and at their own depth; a blank line, comment or closing brace there ends them, and so does
  # the body of a class they declare, whose members carry documentation of their own.
  if (in_run) {
    if ((depth > run_depth && kind[depth] == "body") || (depth == run_depth && !ends_run)) {
      add_to_run($0)
      next
    }
    end_run()
  }

  if (is_comment) {
    comment_line[++ncomment] = $0
    next
  }

  if (ncomment > 0) {
    if (at_file_start) {
      document(1)
      end_run()
    } else if (kind[depth] != "body" && !ends_run) {
      document(0)
      in_run = 1
      run_depth = depth
      add_to_run($0)
      at_file_start = 0
      next
    } else {
      write_plain_comments()
    }
  }
  at_file_start = 0
  print convert_code_line($0)
}

END {
  if (in_run) end_run()
  write_plain_comments()
}
