// The one way the library reads a file or a sysfs node.
//
// Nothing the library reads may block its caller or take memory the file
// decides: every read opens without blocking (O_NONBLOCK, so a FIFO without
// a writer or a device waiting for input never holds the open), refuses
// what is not a regular file where a file is expected before reading from
// it, and stops at a size bound chosen by the caller for its kind of file.
// A sysfs node may also be a pollable node (FIFO, socket, character
// device): it is read under a time bound instead of blocking.
//
// Statuses: 0; -2 when the path cannot be opened or is of a kind that is
// refused (errno then holds the open's error, EISDIR for a directory or
// EINVAL for another kind of file); -27 when the file is larger than the
// bound; -110 when a node did not answer within its time bound; -12 when
// memory runs out; or the negated errno of a failed read. Nothing here
// throws or logs: the callers log in their own words (ReadFailureText gives
// the reason).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace lumetra::platform {

// Reads a whole regular file of at most `limit` bytes into `out` (empty on
// failure). A file that grows past the bound while it is read is refused
// as well.
int ReadRegularFile(const std::string& path, size_t limit, std::string* out);

// Reads the first bytes of a regular file into `data`, at most `size`; a
// longer file is read no further, a shorter one leaves the rest of `data`
// as it was. `got` (may be null) receives the count read.
int ReadRegularFileHead(const std::string& path, void* data, size_t size, size_t* got);

// Opens a regular file for reads at offsets (ReadRegularFileAt), with the
// checks above: without blocking, regular files only. The descriptor, which
// the caller closes, or -2.
int OpenRegularFile(const std::string& path);

// Reads up to `size` bytes at byte `offset` of a descriptor from
// OpenRegularFile into `data`, leaving the file position alone; the read
// stops at the end of the file and leaves the rest of `data` as it was.
// `got` (may be null) receives the count read. 0, -22 for a range past the
// largest file offset, or the negated errno of a failed read.
int ReadRegularFileAt(int fd, uint64_t offset, void* data, size_t size, size_t* got);

// Time a sysfs node may take to answer a whole read.
inline constexpr std::chrono::milliseconds kNodeReadTimeout{2000};

// Reads a whole sysfs node of at most `limit` bytes into `out` (empty on
// failure). A regular file is read as ReadRegularFile does, the time bound
// checked between reads; a FIFO, socket or character device is read
// without blocking until its end, waiting at most `timeout` in all. A
// directory or block device is refused.
int ReadNode(const std::string& path, size_t limit, std::string* out,
             std::chrono::milliseconds timeout = kNodeReadTimeout);

// Why a read failed, for a log line: "a directory", "no regular file",
// "larger than <limit> bytes", "no answer within the time bound", or the
// error text. Called right after the read (for -2 it reads errno).
std::string ReadFailureText(int status, size_t limit);

}  // namespace lumetra::platform
