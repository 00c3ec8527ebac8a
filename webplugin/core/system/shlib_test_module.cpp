// A library for the loader's tests.
extern "C" int gtw_test_module_answer() {
    return 42;
}
