/* Opens a backup session through whichever libvelmar the loader picked and
 * prints which one it was and what new_backup answered. */
#include <stdio.h>
#include <string.h>

#include <velmar.h>

int main(void) {
  FILE* maps = fopen("/proc/self/maps", "r");
  char line[4096];
  while (maps && fgets(line, sizeof line, maps)) {
    char* p = strstr(line, "libvelmar.so");
    if (p) {
      char* path = strchr(line, '/');
      if (path) {
        printf("library %s", path);
        break;
      }
    }
  }
  if (maps) fclose(maps);

  Dispatcher* d = NULL;
  if (new_dispatcher(1, 1, 4, &d, 1, "probe") != 0) {
    printf("new_dispatcher failed\n");
    return 1;
  }
  Session* s = new_session("sid", "token");
  BackupParams* bp = new_backup_params("https://127.0.0.1:1", 1, 1, s, "tenant", 1, "fs");
  new_backup(7, d, bp);
  Value v;
  memset(&v, 0, sizeof v);
  get_response(d, &v);
  if (v.err_ptr) {
    printf("reqid %llu error %lld\n", (unsigned long long)v.reqid, (long long)v.err_ptr->code);
    free_err_info(v.err_ptr);
  } else {
    printf("reqid %llu backup %s\n", (unsigned long long)v.reqid, v.backup_ptr ? "handle" : "none");
    if (v.backup_ptr) close_backup(v.backup_ptr);
  }
  free_backup_params(bp);
  shutdown_dispatcher(d);
  memset(&v, 0, sizeof v);
  get_response(d, &v);
  close_dispatcher(d);
  return 0;
}
