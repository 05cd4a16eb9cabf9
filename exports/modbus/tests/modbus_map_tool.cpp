// Prints the register map as the CSV for integrators (csv) or as the
// Markdown table of the guide (markdown): what docs/modbus-registers.csv
// and docs/modbus.md hold, checked by the test modbus.map_in_sync.
#include <cstring>
#include <iostream>

#include "exports/modbus/modbus_map.h"

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "csv") == 0) {
        std::cout << jx3modbus::MapCsv();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "markdown") == 0) {
        std::cout << jx3modbus::MapMarkdown();
        return 0;
    }
    std::cerr << "usage: jx3-modbus-map csv|markdown\n";
    return 2;
}
