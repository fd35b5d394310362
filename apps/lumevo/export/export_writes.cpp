/*
 * Runs a group of file writes on a pool and reports them in slot order. reserve() hands out an
 * index into slots_, which the other calls take, and finish() joins the pool's writes, collects
 * the outcomes and only then calls report. It empties the list afterwards, so indexes taken before
 * it no longer hold.
 */
#include "export_writes.hpp"

#include <exception>
#include <new>
#include <utility>

#include "thread_pool.hpp"

ExportWrites::~ExportWrites() {
  for (const std::unique_ptr<Slot>& slot : slots_) {
    if (slot->written.valid()) slot->written.wait();
  }
}

int ExportWrites::reserve(const std::string& name) {
  slots_.push_back(std::make_unique<Slot>());
  slots_.back()->name = name;
  return static_cast<int>(slots_.size()) - 1;
}

void ExportWrites::start(int slot, Write write) {
  // Each Slot has its own heap allocation, so growth of slots_ moves only the unique_ptr and this
  // address stays good.
  std::string* why = &slots_[slot]->why;
  slots_[slot]->written =
      pool_.submit([write = std::move(write), why] { return write(why); });
}

void ExportWrites::adopt(int slot, Write outcome) {
  slots_[slot]->adopted = std::move(outcome);
}

void ExportWrites::settle(int slot, const std::string& why) {
  slots_[slot]->settled = true;
  slots_[slot]->why = why;
}

bool ExportWrites::finish(const Report& report) {
  // Every write ends before the first line, so no line is printed while
  // another file is still being written.
  for (const std::unique_ptr<Slot>& slot : slots_) {
    if (slot->written.valid()) slot->written.wait();
  }
  std::vector<bool> outcomes;
  for (const std::unique_ptr<Slot>& slot : slots_) {
    bool written = false;
    if (slot->adopted || slot->written.valid()) {
      // get() rethrows what the write threw, so a standard exception becomes that file's failed
      // outcome and the remaining slots are still collected.
      try {
        written =
            slot->adopted ? slot->adopted(&slot->why) : slot->written.get();
      } catch (const std::bad_alloc&) {
        written = false;
        slot->why = "there was not enough memory";
      } catch (const std::exception& failure) {
        written = false;
        slot->why = failure.what();
      }
    }
    outcomes.push_back(written);
  }
  bool everything = true;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    everything = everything && outcomes[i];
    report(slots_[i]->name, outcomes[i], slots_[i]->why);
  }
  slots_.clear();
  return everything;
}
