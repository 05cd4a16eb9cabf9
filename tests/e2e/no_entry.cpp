// A shared library that loads but is no device plug-in: it exports no
// get_providers, so a host must refuse it.
extern "C" int jx3_e2e_not_a_plugin() {
    return 0;
}
