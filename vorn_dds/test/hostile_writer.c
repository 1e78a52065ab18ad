/* vorn_dds_test_hostile <domain id> <topic> <count>: writes four samples of authority "hostile"
 * on the time-varying topic, numbered 1 to 4, once a reader is matched: a good one, one of
 * <count> transforms, one with a child name of 300 bytes, and a good one again; prints "sent",
 * then waits for a line on its input. A writer of the library's type could send neither of the
 * two in the middle. */
#include <dds/dds.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hostile_transforms.h"

#ifdef __SANITIZE_THREAD__
/* Under ThreadSanitizer, the suppressions for the uninstrumented Cyclone DDS (see tsan.supp). */
const char* __tsan_default_options(void) { return "suppressions=" VORN_DDS_TSAN_SUPPRESSIONS; }
#endif

static vorn_wire_Transform link_named(char* child, uint32_t sec) {
  vorn_wire_Transform t = {{sec, 0}, 0, "map", child, {0, 0, 0}, {0, 0, 0, 1}};
  return t;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const dds_entity_t participant =
      dds_create_participant((dds_domainid_t)atoi(argv[1]), NULL, NULL);
  /* Without the type's XTypes description a reader matches the writer by the type's name alone,
   * as it would a writer of an implementation that sends none. */
  const dds_topic_descriptor_t* typed = &vorn_wire_TransformBatch_desc;
  const dds_topic_descriptor_t untyped = {
      typed->m_size,  typed->m_align,    typed->m_flagset & ~(uint32_t)DDS_TOPIC_XTYPES_METADATA,
      typed->m_nkeys, typed->m_typename, typed->m_keys,
      typed->m_nops,  typed->m_ops,      typed->m_meta,
      {NULL, 0},      {NULL, 0},         typed->restrict_data_representation};
  const dds_entity_t topic = dds_create_topic(participant, &untyped, argv[2], NULL, NULL);
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 10);
  const dds_entity_t writer = dds_create_writer(participant, topic, qos, NULL);
  dds_delete_qos(qos);
  if (writer < 0) return 2;
  dds_publication_matched_status_t matched = {0};
  for (int i = 0; i < 1000 && matched.current_count == 0; ++i) {
    dds_get_publication_matched_status(writer, &matched);
    dds_sleepfor(DDS_MSECS(10));
  }
  if (matched.current_count == 0) return 3;

  const uint32_t count = (uint32_t)atoi(argv[3]);
  vorn_wire_Transform* many = calloc(count, sizeof *many);
  for (uint32_t i = 0; i < count; ++i) many[i] = link_named("many", 2);
  char long_name[301];
  memset(long_name, 'n', 300);
  long_name[300] = '\0';
  vorn_wire_Transform good1 = link_named("good", 1);
  vorn_wire_Transform named = link_named(long_name, 3);
  vorn_wire_Transform good4 = link_named("good", 4);
  vorn_wire_TransformBatch samples[4] = {
      {2, "hostile", 1, {1, 1, &good1, false}},
      {2, "hostile", 2, {count, count, many, false}},
      {2, "hostile", 3, {1, 1, &named, false}},
      {2, "hostile", 4, {1, 1, &good4, false}},
  };
  for (int i = 0; i < 4; ++i) {
    if (dds_write(writer, &samples[i]) != DDS_RETCODE_OK) return 4;
  }
  printf("sent\n");
  fflush(stdout);
  char line[16];
  if (fgets(line, sizeof line, stdin) == NULL) { /* the test has ended */
  }
  free(many);
  dds_delete(participant);
  return 0;
}
