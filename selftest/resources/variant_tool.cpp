// The tool the self-test suite runs: the real vesk, or the variant of it named by
// HOOK_CHAIN_VARIANT (a program in the variants directory), which finds the real one in
// VESK_REAL, the child that misbehaves on request in HOOK_CHAIN_CHILD and the compiled helper
// for what a shell cannot do in HOOK_CHAIN_VARIANT_HELPER. The suite passes its own environment
// on, so a test picks the variant by setting the variable for the suite.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    (void)argc;
    const char* variant = std::getenv("HOOK_CHAIN_VARIANT");
    std::string program = VESK_REAL;
    if (variant != nullptr && *variant != '\0') {
        for (const char* c = variant; *c; ++c) {
            if (!(std::strchr("abcdefghijklmnopqrstuvwxyz0123456789-_", *c))) {
                std::fprintf(stderr, "variant_tool: bad variant name %s\n", variant);
                return 97;
            }
        }
        program = std::string(VARIANTS_DIR) + "/" + variant;
    }
    ::setenv("VESK_REAL", VESK_REAL, 1);
    ::setenv("HOOK_CHAIN_CHILD", CHILD_PATH, 1);
    ::setenv("HOOK_CHAIN_VARIANT_HELPER", VARIANT_HELPER, 1);
    argv[0] = program.data();
    ::execv(program.c_str(), argv);
    std::fprintf(stderr, "variant_tool: cannot run %s: %s\n", program.c_str(),
                 std::strerror(errno));
    return 127;
}
