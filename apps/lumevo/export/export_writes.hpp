#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

class ThreadPool;

// The files of one export, written side by side as tasks of the run's pool.
// Each file has a slot, taken in the order its line is to be printed; its
// write may start later than the slot is taken (once what it needs is
// ready), and the outcomes are reported slot by slot after every write has
// ended, so the lines read as those of one file written after another
// whatever order the writes finished in. A write owns, or refers to what
// outlives this object, whatever it writes; the destructor joins any write
// still running.
class ExportWrites {
 public:
  // One file's write: true when the file is in place, else false with the
  // system's reason (or none) in `why`.
  using Write = std::function<bool(std::string* why)>;
  using Report = std::function<void(
      const std::string& name, bool written, const std::string& why)>;

  explicit ExportWrites(ThreadPool& pool) : pool_(pool) {}
  ~ExportWrites();
  ExportWrites(const ExportWrites&) = delete;
  ExportWrites& operator=(const ExportWrites&) = delete;

  // A slot for the file `name`, to be started or settled later.
  int reserve(const std::string& name);
  // Starts the write of a reserved slot on the pool.
  void start(int slot, Write write);
  // A slot whose file is known not to be written, for `why`.
  void settle(int slot, const std::string& why);
  // A slot whose file another owner is writing: `outcome`, run on the
  // owner's thread by finish() once the pool's writes have ended, waits for
  // that write and gives the file's outcome (with `why`), as a write would.
  void adopt(int slot, Write outcome);
  // reserve and start in one.
  void add(const std::string& name, Write write) {
    start(reserve(name), std::move(write));
  }

  // Waits for every write, then reports each slot in order; true when every
  // file was written. A slot neither started nor settled counts as a file
  // not written.
  bool finish(const Report& report);

 private:
  struct Slot {
    std::string name;
    std::future<bool> written;
    std::string why;
    bool settled = false;
    Write adopted;
  };

  ThreadPool& pool_;
  // Only the owner's thread touches the slots; a write sees its own `why`
  // alone, through a pointer that stays valid as the list grows.
  std::vector<std::unique_ptr<Slot>> slots_;
};
