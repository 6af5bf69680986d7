// The Linux client's entry: the portable start-up with the CUPS printers.
#include "app/run.hpp"
#include "printing/cups/cups_backend.hpp"

int main() {
    merivane::run([](const std::shared_ptr<merivane::AppShell>&) {
        return merivane::make_cups_backend();
    });
}
