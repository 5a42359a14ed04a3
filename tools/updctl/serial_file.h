// The serial of the signed release that `updctl update` last accepted for a
// location, kept across runs in the file .updctl-serial at the top of the
// location's local directory: one line "serial N". The release that moved
// it was signed, and publish never lists a file of that name, so only the
// local user can change it; a lower serial from the server is then refused
// as a replayed old release.
#ifndef UPDCTL_SERIAL_FILE_H
#define UPDCTL_SERIAL_FILE_H

#include <cstdint>
#include <string>

namespace updctl {

constexpr char kSerialFileName[] = ".updctl-serial";
// "serial 4294967295\n" and some room; a larger file is not ours.
constexpr size_t kMaxSerialFileBytes = 64;

enum class SerialRead { kLoaded, kMissing, kDamaged };

// A missing file gives kMissing and serial 0. Anything but a regular file
// (symbolic links are not followed), a file over kMaxSerialFileBytes or
// other text gives kDamaged with the reason.
SerialRead read_serial_file(const std::string &path, uint32_t &serial, std::string &error);

// Written atomically (temporary file, fsync, rename).
bool write_serial_file(const std::string &path, uint32_t serial, std::string &error);

}  // namespace updctl

#endif
