/* The C side of the libdmraid calls (the library's headers do not compile as C++). */
#ifndef BIO_DMRAIDGLUE_H
#define BIO_DMRAIDGLUE_H
#ifdef __cplusplus
extern "C" {
#endif

struct zbio_dmraid_hooks {
  void* context;
  /* what: "dev" (index, set name, member path, activation result) or "set" (index, set name). */
  void (*trace)(void* context, const char* what, int index, const char* name, const char* path, int result);
  /* A set of that name was activated (or tried): its names are made now. */
  void (*set_ready)(void* context, const char* name);
};

/* Discovers and activates every set of the library's formats on the devices
 * named (a null-terminated list; null: every device of the machine); -1 when
 * the library cannot start. */
int zbio_dmraid_activate(const struct zbio_dmraid_hooks* hooks, char** devices);

#ifdef __cplusplus
}
#endif
#endif
