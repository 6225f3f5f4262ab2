// ThreadSanitizer suppressions for every test binary of the TSan build (velmar_test adds
// this file there). One definition per program, so every entry lives here. Each one
// names a prebuilt, uninstrumented library whose own synchronisation TSan cannot see;
// code of ours stays checked.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return
      // Debian's cpp-httplib: its thread pool's hand-offs are invisible, so its workers'
      // copies look like races.
      "race:libcpp-httplib.so\n"
      // OpenSSL 3 caches a certificate's extensions (key identifiers among them) once,
      // under the certificate's lock, and publishes them with a release store; later
      // readers take a lock-free acquire load and skip the lock. Those atomics sit in
      // uninstrumented libcrypto, so TSan reports concurrent handshakes sharing one
      // SSL_CTX comparing a trusted certificate's key identifier as a race.
      "race:ASN1_STRING_cmp\n";
}
#endif
