// Under LeakSanitizer: the system's toolkit and accessibility libraries keep their one-time
// allocations (types, caches, the bus connection) until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libatspi\nleak:libdbus-1\n"
         "leak:libgtk-3\nleak:libgdk-3\nleak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libX11\n"
         "leak:libatk\n";
}
