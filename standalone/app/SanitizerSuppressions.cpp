// Sanitized builds of the program only: GTK's own libraries keep caches and bus connections to
// the end of the process, so the leak checker is told about them and reports ours only.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n";
}
