// engine_bench: how fast our table engine reads and writes a Paradox table,
// beside pxlib doing the same work on the same table in the same run.
//
// The table has the shape of the shop's client table (a Long key, five Alpha
// fields and two dates; 196-byte records, 20 to a 4 KiB block). Both writers
// get byte-identical records from the same filler and end with the file
// flushed to disk (our writer flushes as part of its commit; pxlib's file is
// fsync'ed after PX_close). Both readers walk every record and add up its
// key and one byte of its name, so that nothing is optimised away. Figures
// are records per second (items_per_second). Tables live in a temporary
// folder that is removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// paradox.h declares C functions without extern "C" guards.
extern "C" {
#include <paradox.h>
}

#include "paradox/format/Header.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/rewrite/IndexBuilding.h"
#include "paradox/rewrite/RecordChanges.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"
#include "paradox/table/Value.h"

namespace {

namespace fs = std::filesystem;
using paradox::FieldDesc;
using paradox::FieldType;

// ugyfel INT, ugyfel_nev CHAR(60), irsz CHAR(4), varos CHAR(40), cim CHAR(60),
// telefon CHAR(20), dat_felvitel DATE, dat_utolso DATE; key: ugyfel.
std::vector<FieldDesc> clientFields() {
  return {{"ugyfel", FieldType::Long, 4},       {"ugyfel_nev", FieldType::Alpha, 60},
          {"irsz", FieldType::Alpha, 4},        {"varos", FieldType::Alpha, 40},
          {"cim", FieldType::Alpha, 60},        {"telefon", FieldType::Alpha, 20},
          {"dat_felvitel", FieldType::Date, 4}, {"dat_utolso", FieldType::Date, 4}};
}

// The shared temporary folder, removed when the program ends.
class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "engine_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// Fills record `i` (0-based) of the client table: raw Paradox bytes, so the
// same buffer serves our writer and pxlib's.
class ClientRecords {
 public:
  ClientRecords() : fields_(clientFields()) {
    std::size_t at = 0;
    for (const auto& f : fields_) {
      offsets_.push_back(at);
      at += static_cast<std::size_t>(f.length());
    }
    size_ = at;
  }
  std::size_t size() const { return size_; }
  const std::vector<FieldDesc>& fields() const { return fields_; }

  void fill(std::uint64_t i, std::uint8_t* rec) const {
    static const char* const kFamily[] = {
        "Kov\xE1"
        "cs",
        "Szab\xF3",
        "Nagy",
        "T\xF3th",
        "Horv\xE1th",
        "Varga",
        "Kiss",
        "Moln\xE1r"};
    static const char* const kGiven[] = {"Anna",
                                         "P\xE9ter",
                                         "Zsuzsanna",
                                         "L\xE1szl\xF3",
                                         "\xC9va",
                                         "G\xE1"
                                         "bor",
                                         "Katalin"};
    static const char* const kTown[] = {"Budapest",
                                        "Debrecen",
                                        "Szeged",
                                        "P\xE9"
                                        "cs",
                                        "Gy\xF5r",
                                        "Miskolc"};
    char buf[64];
    std::memset(rec, 0, size_);
    paradox::encodeInteger(fields_[0], static_cast<std::int64_t>(i + 1), rec + offsets_[0]);
    int n = std::snprintf(buf, sizeof buf, "%s %s %llu", kFamily[i % 8], kGiven[(i / 8) % 7],
                          static_cast<unsigned long long>(i % 1000));
    paradox::encodeAlpha(fields_[1], {buf, static_cast<std::size_t>(n)}, rec + offsets_[1]);
    n = std::snprintf(buf, sizeof buf, "%04llu", 1000 + static_cast<unsigned long long>(i % 9000));
    paradox::encodeAlpha(fields_[2], {buf, static_cast<std::size_t>(n)}, rec + offsets_[2]);
    paradox::encodeAlpha(fields_[3], kTown[i % 6], rec + offsets_[3]);
    n = std::snprintf(buf, sizeof buf,
                      "Pet\xF5"
                      "fi utca %llu.",
                      static_cast<unsigned long long>(i % 200 + 1));
    paradox::encodeAlpha(fields_[4], {buf, static_cast<std::size_t>(n)}, rec + offsets_[4]);
    n = std::snprintf(buf, sizeof buf, "+36 30 %07llu",
                      static_cast<unsigned long long>((i * 7919) % 10000000));
    paradox::encodeAlpha(fields_[5], {buf, static_cast<std::size_t>(n)}, rec + offsets_[5]);
    const std::int64_t day =
        paradox::daysFromDate(2000, 1, 1) + static_cast<std::int64_t>(i % 9000);
    paradox::encodeInteger(fields_[6], day, rec + offsets_[6]);
    paradox::encodeInteger(fields_[7], day + 30, rec + offsets_[7]);
  }

 private:
  std::vector<FieldDesc> fields_;
  std::vector<std::size_t> offsets_;
  std::size_t size_ = 0;
};

const ClientRecords& records() {
  static const ClientRecords r;
  return r;
}

void removeTable(const std::string& dir, const std::string& base) {
  for (const char* ext : {".DB", ".PX"}) {
    std::error_code ec;
    fs::remove(dir + "/" + base + ext, ec);
  }
}

void writeOurs(const std::string& dir, const std::string& base, std::uint64_t n, bool keyed) {
  std::uint64_t i = 0;
  paradox::createTableWithRecords(paradox::FileSystem::real(), dir, base, records().fields(),
                                  keyed ? 1 : 0, paradox::TableSettings{}, [&](std::uint8_t* rec) {
                                    if (i == n) return false;
                                    records().fill(i++, rec);
                                    return true;
                                  });
}

// pxlib is C: its failures are reported and end the run rather than thrown
// through its frames.
void onPxError(pxdoc_t*, int type, const char* msg, void*) {
  if (type == PX_Warning) return;
  std::fprintf(stderr, "pxlib: %s\n", msg);
  std::exit(1);
}

void* pxAlloc(pxdoc_t*, size_t size, const char*) {
  return std::calloc(1, size ? size : 1);
}
void* pxRealloc(pxdoc_t*, void* mem, size_t size, const char*) {
  return std::realloc(mem, size);
}
void pxFree(pxdoc_t*, void* mem) {
  std::free(mem);
}

pxdoc_t* newPxdoc() {
  pxdoc_t* doc = PX_new3(onPxError, pxAlloc, pxRealloc, pxFree, nullptr);
  if (doc == nullptr) throw std::runtime_error("pxlib: PX_new3 failed");
  return doc;
}

void writePxlib(const std::string& path, std::uint64_t n) {
  const auto& f = records().fields();
  std::vector<pxfield_t> pxf(f.size());
  std::vector<std::string> names;
  for (const auto& d : f) names.push_back(d.name);
  for (std::size_t i = 0; i < f.size(); ++i) {
    pxf[i].px_fname = names[i].data();
    pxf[i].px_ftype = static_cast<char>(f[i].type);
    pxf[i].px_flen = f[i].length();
    pxf[i].px_fdc = 0;
  }
  pxdoc_t* doc = newPxdoc();
  // pxlib keeps the field array and frees it (names too) through pxFree.
  auto* owned = static_cast<pxfield_t*>(std::malloc(sizeof(pxfield_t) * pxf.size()));
  for (std::size_t i = 0; i < pxf.size(); ++i) {
    owned[i] = pxf[i];
    owned[i].px_fname = strdup(pxf[i].px_fname);
  }
  if (PX_create_file(doc, owned, static_cast<int>(pxf.size()), path.c_str(), pxfFileTypNonIndexDB) <
      0)
    throw std::runtime_error("pxlib: cannot create " + path);
  PX_set_parameter(doc, "warning", "false");
  std::vector<char> rec(records().size());
  for (std::uint64_t i = 0; i < n; ++i) {
    records().fill(i, reinterpret_cast<std::uint8_t*>(rec.data()));
    if (PX_put_record(doc, rec.data()) < 0) throw std::runtime_error("pxlib: put failed");
  }
  PX_close(doc);
  PX_delete(doc);
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot flush " + path);
  ::close(fd);
}

// The table both readers read: written once per size by our engine.
const std::string& readTable(std::uint64_t n) {
  static std::map<std::uint64_t, std::string> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  const std::string base = "read_" + std::to_string(n);
  writeOurs(scratch().dir(), base, n, true);
  return made[n] = scratch().dir() + "/" + base + ".DB";
}

void setCounters(benchmark::State& state, std::uint64_t n) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * records().size()));
}

void BM_EngineRead(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const std::string path = readTable(n);
  for (auto _ : state) {
    paradox::TableReader reader(paradox::FileSystem::real(), path);
    const auto& key = reader.header().fields[0];
    std::int64_t sum = 0;
    std::uint64_t count = 0;
    reader.forEachRecord([&](const std::uint8_t* rec, std::uint16_t) {
      sum += paradox::decodeInteger(key, rec) + rec[4];
      ++count;
    });
    if (count != n) state.SkipWithError("record count differs");
    benchmark::DoNotOptimize(sum);
  }
  setCounters(state, n);
}

void BM_PxlibRead(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const std::string path = readTable(n);
  std::vector<char> rec(records().size());
  for (auto _ : state) {
    pxdoc_t* doc = newPxdoc();
    if (PX_open_file(doc, path.c_str()) < 0) throw std::runtime_error("pxlib: cannot open");
    PX_set_parameter(doc, "warning", "false");
    const int total = PX_get_num_records(doc);
    std::int64_t sum = 0;
    std::uint64_t count = 0;
    pxdatablockinfo_t info;
    int deleted = 0;
    for (int i = 0; i < total; ++i) {
      if (PX_get_record2(doc, i, rec.data(), &deleted, &info) == nullptr) break;
      long key = 0;
      PX_get_data_long(doc, rec.data(), 4, &key);
      sum += key + static_cast<std::uint8_t>(rec[4]);
      ++count;
    }
    PX_close(doc);
    PX_delete(doc);
    if (count != n) state.SkipWithError("record count differs");
    benchmark::DoNotOptimize(sum);
  }
  setCounters(state, n);
}

// Writes without a key (pxlib writes no .PX), so both do the same work.
void BM_EngineWrite(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const std::string base = "ours_" + std::to_string(n);
  for (auto _ : state) {
    state.PauseTiming();
    removeTable(scratch().dir(), base);
    state.ResumeTiming();
    writeOurs(scratch().dir(), base, n, false);
  }
  removeTable(scratch().dir(), base);
  setCounters(state, n);
}

// Our writer with the key: the records are checked for key order and the
// .PX is written as well (no pxlib counterpart).
void BM_EngineWriteKeyed(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const std::string base = "keyed_" + std::to_string(n);
  for (auto _ : state) {
    state.PauseTiming();
    removeTable(scratch().dir(), base);
    state.ResumeTiming();
    writeOurs(scratch().dir(), base, n, true);
  }
  removeTable(scratch().dir(), base);
  setCounters(state, n);
}

void BM_PxlibWrite(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const std::string base = "px_" + std::to_string(n);
  const std::string path = scratch().dir() + "/" + base + ".DB";
  for (auto _ : state) {
    state.PauseTiming();
    removeTable(scratch().dir(), base);
    state.ResumeTiming();
    writePxlib(path, n);
  }
  removeTable(scratch().dir(), base);
  setCounters(state, n);
}

// Peak resident memory of this process since the last reset (Linux: the
// peak is reset by writing 5 to /proc/self/clear_refs).
void resetPeakMemory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Builds an index of a keyed table of n records again and again: the
// index's files (`exts`) are deleted before each build, outside the timing.
void indexBuild(benchmark::State& state, const std::string& prefix,
                const std::vector<std::string>& exts,
                const std::function<void(const paradox::TableLocation&)>& build) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const std::string base = prefix + std::to_string(n);
  const std::string dir = scratch().dir();
  removeTable(dir, base);
  writeOurs(dir, base, n, true);
  const paradox::TableLocation t{dir, base, base + ".DB"};
  auto removeIndex = [&] {
    for (const auto& ext : exts) fs::remove(dir + "/" + base + ext);
  };
  resetPeakMemory();
  for (auto _ : state) {
    state.PauseTiming();
    removeIndex();
    state.ResumeTiming();
    build(t);
  }
  state.counters["peak_MiB"] = peakMemoryMiB();
  removeIndex();
  removeTable(dir, base);
  setCounters(state, n);
}

// The .PX over blocks that already hold the records in key order (what the
// maintenance does first for each table).
void BM_PrimaryIndexBuild(benchmark::State& state) {
  indexBuild(state, "pk_", {".PX"}, [](const paradox::TableLocation& t) {
    paradox::setPrimaryKey(paradox::FileSystem::real(), t, {records().fields()[0].name});
  });
}

// A case-insensitive secondary index on the name (Hungarian order): the
// records are read, sorted in bounded memory and the .XG0/.YG0 pair written.
void BM_SecondaryIndexBuild(benchmark::State& state) {
  indexBuild(state, "sk_", {".XG0", ".YG0"}, [](const paradox::TableLocation& t) {
    paradox::addSecondaryIndex(paradox::FileSystem::real(), t, "nev", {records().fields()[1].name},
                               true);
  });
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_EngineRead)->Apply(sizes);
BENCHMARK(BM_PxlibRead)->Apply(sizes);
BENCHMARK(BM_EngineWrite)->Apply(sizes);
BENCHMARK(BM_EngineWriteKeyed)->Apply(sizes);
BENCHMARK(BM_PrimaryIndexBuild)->Apply(sizes);
BENCHMARK(BM_SecondaryIndexBuild)->Apply(sizes);

}  // namespace

// pxlib's PX_put_record walks the data file's block chain from the start for
// every record (one lseek and read per block), so its writes take time that
// grows with the square of the table: about 500 records/s at 10,000 records
// and as many at 100,000 (207 s). Its write is therefore measured at
// --pxlib-write-sizes (default 10000); pass 100000 or more to measure it
// where ours is.
int main(int argc, char** argv) {
  std::vector<long> pxlibSizes = {10000};
  std::vector<char*> rest;
  const std::string flag = "--pxlib-write-sizes=";
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind(flag, 0) != 0) {
      rest.push_back(argv[i]);
      continue;
    }
    pxlibSizes.clear();
    std::size_t at = flag.size();
    while (at < a.size()) {
      std::size_t end = a.find(',', at);
      if (end == std::string::npos) end = a.size();
      pxlibSizes.push_back(std::stol(a.substr(at, end - at)));
      at = end + 1;
    }
  }
  for (long n : pxlibSizes)
    benchmark::RegisterBenchmark("BM_PxlibWrite", BM_PxlibWrite)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
