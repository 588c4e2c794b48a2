// wendaris-server: started by a host control, once per transfer. Its one
// argument is the number of the inherited host channel descriptor.
#include "host/startup.h"

#include <string>

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    return ServerMain(commandLine.c_str());
}
