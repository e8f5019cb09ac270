// The address checker's defaults for every program that loads the GL driver.
//
// The checker follows the dynamic TLS blocks of libraries loaded with dlopen, the
// GL driver's among them, and its record of them can hold a block that is no
// longer there: at exit the leak checker then reads it and fails with "Tracer
// caught signal 11", depending on nothing but where memory lies (the working
// directory the test runs in is enough to bring it on). Only the driver's own
// memory hangs off those blocks, and its leaks are suppressed by library anyway.
// Options from the environment still come first.
extern "C" const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
