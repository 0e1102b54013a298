/* The standard formats of libdmraid: discovery, grouping and activation of
 * every set. Written in C because the library's headers are C only. */
#include <string.h>

#include <dmraid/dmraid.h>

#include "bio/DmraidGlue.h"

int zbio_dmraid_activate(const struct zbio_dmraid_hooks* hooks, char** devices) {
  char* argv[] = {(char*)"dmraid", NULL};
  struct lib_context* lc = libdmraid_init(1, argv);
  if (!lc) return -1;
  if (!init_locking(lc)) {
    libdmraid_exit(lc);
    return -1;
  }
  discover_devices(lc, devices);
  discover_raid_devices(lc, devices);
  /* An empty list of set names means every set (null is not accepted). */
  char* allSets[] = {NULL};
  group_set(lc, allSets);

  int n = 0;
  struct raid_dev* rd;
  list_for_each_entry(rd, LC_RD(lc), list) {
    int result = 0;
    struct raid_set* rs;
    list_for_each_entry(rs, LC_RS(lc), list) {
      if (rd->name && rs->name && strcmp(rd->name, rs->name) == 0) {
        result = change_set(lc, A_ACTIVATE, rs);
        hooks->set_ready(hooks->context, rs->name);
      }
    }
    hooks->trace(hooks->context, "dev", n, rd->name ? rd->name : "", rd->di && rd->di->path ? rd->di->path : "",
                 result);
    ++n;
  }
  discover_partitions(lc);
  int i = 0;
  struct raid_set* rs;
  list_for_each_entry(rs, LC_RS(lc), list) {
    hooks->trace(hooks->context, "set", i, rs->name ? rs->name : "", "", 0);
    change_set(lc, A_ACTIVATE, rs);
    hooks->set_ready(hooks->context, rs->name ? rs->name : "");
    ++i;
  }
  libdmraid_exit(lc);
  return 0;
}
