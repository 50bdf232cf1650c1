/*
 * Passes the arguments to the launcher and returns its exit status.
 */
#include "core/KelpForge.hpp"

int main(int argc, char** argv) {
    return kelpforge::core::KelpForge::main(argc, argv);
}
