// Sorting more items than fit in memory.
//
// An ExternalSorter takes items — a sort key and a payload, both byte
// strings — into one arena. When the arena reaches the sorter's memory
// budget, the items are sorted and written out as a run to a scratch file
// in the folder the caller names (the database folder, so that the scratch
// space is taken on the disk that holds the data). forEachSorted() then
// merges the runs with the items still in memory, which are sorted where
// they are. Items that fit the budget never touch the disk.
//
// With sortBehind(), a full buffer is sorted and written out as a run on a
// thread of its own while the next one fills; the next spill or the merge
// waits for it. The runs are the same, with the same items, made one at a
// time in the same order through the same file calls as without it; a
// failure to write one is thrown by the next add() or by forEachSorted().
//
// Keys compare as unsigned bytes; items with equal keys come out in the
// order they were added. Scratch files carry FileReplacement's temporary
// names, so recoverFolder() deletes any that a crash leaves behind; the
// sorter deletes its own when it is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace paradox {

class FileSystem;
class Worker;

class ExternalSorter {
 public:
  // Runs spill to `scratchDir`/`scratchStem`.SRT.~kt<pid>-<n> through `fs`
  // once the buffered items take more than `memoryBudget` bytes; after many
  // runs, more (at most 8 times as much), so that the runs stay few.
  ExternalSorter(FileSystem& fs, std::string scratchDir, std::string scratchStem,
                 std::size_t memoryBudget);
  ~ExternalSorter();
  ExternalSorter(const ExternalSorter&) = delete;
  ExternalSorter& operator=(const ExternalSorter&) = delete;

  void add(std::string_view key, std::string_view payload);

  // From now on, sorts each full buffer and writes its run on a thread of
  // its own (when one is to be had) while the next buffer fills. The memory
  // it holds may then reach twice the budget.
  void sortBehind() { behind_ = true; }

  // Calls `visit` for every item in key order. The views are valid during
  // the call only. May be called once; add() is refused afterwards.
  using Visitor = std::function<void(std::string_view key, std::string_view payload)>;
  void forEachSorted(const Visitor& visit);

  std::uint64_t size() const { return count_; }
  std::size_t runsSpilled() const { return runs_.size(); }

 private:
  struct Item {
    // 16 bytes of the key, big-endian: its first 16 when added, the 16 from
    // the depth the sort has reached while it sorts (see sortBuffered), so
    // that comparisons never look at the arena.
    std::uint64_t prefix[2];
    std::uint64_t offset;  // of the key in the arena; the payload follows it
    std::uint32_t keyLength;
    std::uint32_t payloadLength;
  };
  struct Run {
    std::string path;
    std::uint64_t bytes = 0;
  };
  class RunReader;

  static void sortBuffered(std::vector<Item>& items, const char* arena);
  void reserveBuffer();
  void spill();
  void writeRun(const std::vector<char>& arena, const std::vector<Item>& items);
  void waitForRunBehind();
  void growAfterSpill();

  FileSystem& fs_;
  std::string dir_;
  std::string stem_;
  std::size_t budget_;  // grows with the runs (see spill)
  std::size_t budgetGiven_;
  std::vector<char> arena_;
  std::vector<Item> items_;
  std::vector<Run> runs_;
  std::size_t spills_ = 0;
  std::uint64_t count_ = 0;
  bool merged_ = false;
  // With sortBehind(): the full buffer being sorted and written, the budget
  // it was filled under (its buffer's, once it is the spare), the thread at
  // work on it, and the spare buffer to fill next.
  bool behind_ = false;
  bool held_ = false;
  std::vector<char> heldArena_, spareArena_;
  std::vector<Item> heldItems_, spareItems_;
  std::size_t heldBudget_ = 0;
  std::unique_ptr<Worker> sorting_;
  std::exception_ptr sortFailure_;
};

}  // namespace paradox
