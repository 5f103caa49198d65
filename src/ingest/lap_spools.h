#pragma once

// LapSpools: the lap spools of one sender, one per server name it has streamed, all in one
// folder. A lap is kept in the spool of the current server name before it is queued, and
// removed from it once the service has confirmed its batch; the laps a spool held on disk are
// handed back once, when its server name is first seen, to be sent before anything newer.
//
// Without a folder, or when the folder cannot be made, laps are kept in memory only (logged
// once); a spool that cannot be opened leaves its server name's laps in memory (logged once).
//
// Threads: the sender's producers (Select, Keep, Current, TakeOverIfFreed) and its lap loop
// (Acknowledge). mu_ guards spools_, current_ and heldElsewhere_; each LapSpool locks itself,
// after mu_ when both are held.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/lap_spool.h"

namespace stintra::ingest {

// A lap as queued: the frame, and where it is kept on disk (no spool: in memory only).
struct SpooledLap {
  LapFrameRef frame;
  std::shared_ptr<LapSpool> spool;
  std::uint64_t id = 0;
};

class LapSpools {
 public:
  // `dir` empty: no spool at all. The folder is made on the first Select.
  explicit LapSpools(std::string dir, std::size_t capBytes = kLapSpoolCapBytes);

  // Makes `serverName`'s spool the current one. The laps it held on disk, oldest first, when it
  // is opened by this call; nothing when it was opened before or cannot be.
  std::vector<SpooledLap> Select(std::string_view serverName);

  // Keeps `frame` in the current spool (flushed to disk); the lap to queue.
  SpooledLap Keep(LapFrameRef frame);

  // The spool of the current server name; null while laps are kept in memory only.
  std::shared_ptr<LapSpool> Current();

  // While another sender holds the current server name's spool (a simulator restarted while the
  // old sender still delivers), takes it over once that sender has let go: the laps it left come
  // back, oldest first, to be sent before anything newer. Nothing otherwise.
  std::vector<SpooledLap> TakeOverIfFreed();

  // Removes these laps, confirmed by the service, from their spools.
  static void Acknowledge(std::span<const SpooledLap> laps);

  // Moves a lap the service refused for good from its spool into the rejected file beside it.
  static base::Status SetAside(const SpooledLap& lap);

  // At start: tidies the spool folder `dir` and names the servers whose spools hold laps from an
  // earlier run, for senders of their own to deliver. Emptied spools go with their lock and name
  // files, and so do the leftovers of an interrupted rewrite. A spool that another sender or
  // process holds is left alone, and so is one whose server name was not kept: its laps go out
  // when that name is seen again. A spool's name file stays while laps set aside are beside it.
  static std::vector<std::string> Recover(const std::string& dir);

 private:
  bool folderReady();  // mu_ held

  const std::string dir_;
  const std::size_t capBytes_;

  std::mutex mu_;
  std::optional<bool> folderMade_;  // unset until the first Select
  // Every server name selected so far; null for one whose spool could not be opened.
  std::map<std::string, std::shared_ptr<LapSpool>, std::less<>> spools_;
  std::shared_ptr<LapSpool> current_;
  std::string heldElsewhere_;  // the current server name while another sender holds its spool
  std::set<std::string, std::less<>> waitsForOwner_;  // names whose spool another sender held
};

}  // namespace stintra::ingest
