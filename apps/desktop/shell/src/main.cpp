/*
 * The value start returns becomes the exit status of the process.
 */
#include "start.hpp"

int main(int argc, char** argv) {
    return rurov::shell::start(argc, argv);
}
