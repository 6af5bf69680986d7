#pragma once

// Connections of our own to the CUPS scheduler (CUPS_SERVER, or the system's), with a time
// limit that costs nothing while the scheduler answers.

#include <cups/cups.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace merivane::cups_backend {

// Connects to the scheduler; a read or write that waits longer than `limit` fails instead of
// holding the caller. nullptr when the scheduler cannot be reached (errno and cupsLastError
// say why). A wait for an answer that never starts is bounded by libcups's minute, or by a
// SchedulerDeadline.
http_t* connect_scheduler(std::chrono::milliseconds limit);

// The address by which the scheduler knows its queue named `name`.
std::string printer_uri(const std::string& name);
// The destination's own address when the scheduler gave one, else printer_uri(dest.name).
std::string printer_uri(const cups_dest_t& dest);

// Ends the connection's exchange once `deadline` passes: its socket is shut down, so that a
// libcups call blocked on a scheduler that stopped answering returns with an error. Made after
// connecting, destroyed before the connection is closed. A connection that libcups makes again
// on its own after an error is not covered, so callers stop asking once passed() is true.
class SchedulerDeadline {
  public:
    SchedulerDeadline(http_t* http, std::chrono::steady_clock::time_point deadline);
    ~SchedulerDeadline();
    SchedulerDeadline(const SchedulerDeadline&) = delete;
    SchedulerDeadline& operator=(const SchedulerDeadline&) = delete;

    bool passed() const;

  private:
    std::uint64_t m_id = 0;
};

}  // namespace merivane::cups_backend
