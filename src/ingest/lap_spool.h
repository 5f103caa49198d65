#pragma once

// LapSpool: the completed laps of one server name kept on disk until the ingest service has
// confirmed them, so that laps waiting through an outage survive a crash, a kill or a restart of
// the process or of the machine.
//
// One file per server name, named by the hex SHA-256 of the name (never the name itself), in a
// folder of the caller's, and one owner at a time: an open spool holds a lock on a ".lock" file
// beside it, so that two senders (or two processes) never write the same spool. The file is a
// sequence of records, each
//   u32 payload length | u32 CRC-32 of (id, payload) | u64 id | payload (a serialized LapFrame)
// in little-endian order; ids rise by one per appended lap and survive compaction. The server
// name itself is kept beside the file (".name" added to its name), so that a later run can send
// the laps of a name it never sees again (an iRacing subsession, a renamed server). Appends are
// flushed to disk as they come, laps appended together sharing one flush; every other change
// rewrites the file atomically.
// A torn or corrupt record ends what is read back: it and everything after it are dropped with
// one warning, and the file is cut to the good part.
//
// Threads: any; mu_ guards every member below it, and no other lock is taken while it is held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "ingest/lap_frame_client.h"
#include "ingest/spool_file.h"
#include "stintra/ingest/v1/session.pb.h"

namespace stintra::ingest {

// The most a spool file holds; beyond it the oldest laps are dropped.
inline constexpr std::size_t kLapSpoolCapBytes = 8u << 20;

class LapSpool {
 public:
  struct Lap {
    std::uint64_t id = 0;
    LapFrameRef frame;
  };

  // Opens (creating when missing) the spool of `serverName` in the existing folder `dir`, and
  // reads back the laps it holds.
  static base::Result<std::unique_ptr<LapSpool>> Open(const std::string& dir,
                                                      std::string_view serverName,
                                                      std::size_t capBytes = kLapSpoolCapBytes);

  // The file name that holds `serverName`'s laps: its SHA-256 in hex, and ".laps".
  static std::string FileName(std::string_view serverName);
  // Beside a spool file: the server name it holds laps of, and its lock.
  static constexpr std::string_view kNameSuffix = ".name";
  static constexpr std::string_view kLockSuffix = ".lock";
  // Beside a spool file: the laps the service refused for good, in the same record format.
  static constexpr std::string_view kRejectedSuffix = ".rejected";

  // The laps found on disk when the spool was opened, oldest first; empty after the first call.
  std::vector<Lap> TakeReplay();

  // Appends `frame` and flushes it to disk; its id. When the file would outgrow the cap, the
  // oldest laps are dropped first (counted, and logged).
  base::Result<std::uint64_t> Append(const ::stintra::ingest::v1::LapFrame& frame);
  // The same for several laps with one write and one flush; their ids, in order. All or none.
  base::Result<std::vector<std::uint64_t>> AppendAll(std::span<const LapFrameRef> frames);
  // Appends that reached the disk (each one flush) since the spool was opened.
  std::uint64_t Flushes() const;

  // Removes the laps with these ids (the service confirmed them); unknown ids are ignored.
  base::Status Acknowledge(std::span<const std::uint64_t> ids);

  // Moves the lap `id` into the rejected file beside the spool (flushed to disk before it
  // leaves the spool); nothing for an id the spool does not hold.
  base::Status SetAside(std::uint64_t id);

  std::size_t Pending() const;    // laps held
  std::size_t Bytes() const;      // size of the file
  std::uint64_t Dropped() const;  // laps dropped for the cap since the spool was opened
  const std::string& Path() const { return path_; }

  LapSpool(std::string path, std::size_t capBytes, FileLock owner);
  LapSpool(const LapSpool&) = delete;
  LapSpool& operator=(const LapSpool&) = delete;

 private:
  // Where one record sits in the file.
  struct Entry {
    std::uint64_t id = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  base::Status load();
  // Removes the records whose ids are in `ids`.
  base::Status removeLocked(const std::unordered_set<std::uint64_t>& ids);
  // Rewrites the file with only the records of `kept` (a subsequence of entries_).
  base::Status rewrite(std::deque<Entry> kept);
  // Appends one record per payload with one flush; their ids.
  base::Result<std::vector<std::uint64_t>> appendPayloads(std::span<const std::string> payloads);
  // Drops the oldest records until `incoming` more bytes fit under the cap; how many went.
  base::Result<std::size_t> makeRoom(std::size_t incoming);

  const std::string path_;
  const std::size_t capBytes_;
  const FileLock owner_;

  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // oldest first, as in the file
  std::size_t bytes_ = 0;      // the file's size
  std::uint64_t nextId_ = 1;
  std::uint64_t dropped_ = 0;
  std::uint64_t flushes_ = 0;
  std::vector<Lap> replay_;
};

}  // namespace stintra::ingest
