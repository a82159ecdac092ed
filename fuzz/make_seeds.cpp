// kalvon-fuzz-seeds: makes the seed inputs of the fuzz targets whose inputs
// are not plain files of a database folder (scripts/fuzz.sh copies the plain
// ones itself).
//
//   kalvon-fuzz-seeds xy DIR OUT    one input per secondary index of DIR: the
//                                   .X file's length (4 bytes, little-endian),
//                                   the .X file, its .Y file
//   kalvon-fuzz-seeds blob DIR OUT  blob fields of DIR's tables that have a
//                                   .MB file: type byte, leader length byte,
//                                   the field, the .MB file (a few per table)
//   kalvon-fuzz-seeds blob - OUT    only the built-in inputs over a small
//                                   hand-made .MB file
//
// The blob mode always adds the hand-made inputs, so the blob target has
// seeds on a machine without real tables.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "paradox/format/Format.h"
#include "paradox/format/TableFileNames.h"
#include "paradox/platform/Errors.h"
#include "paradox/platform/FileSystem.h"
#include "paradox/table/Folder.h"
#include "paradox/table/Table.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes readFile(paradox::FileSystem& fs, const std::string& path) {
  const auto f = fs.openRead(path);
  Bytes b(static_cast<std::size_t>(f->size()));
  if (!b.empty()) f->readAt(0, b.data(), b.size());
  return b;
}

void writeFile(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!out)
    throw paradox::EDBEngineError(path + ": cannot write the seed", paradox::ErrorKind::Other);
}

void putLe(Bytes& b, std::size_t at, std::uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

int xySeeds(paradox::FileSystem& fs, const std::string& dir, const std::string& out) {
  int written = 0;
  for (const paradox::DirEntry& e : fs.list(dir)) {
    const std::size_t dot = e.name.rfind('.');
    if (e.isDirectory || dot == std::string::npos) continue;
    std::string ext = e.name.substr(dot + 1);
    if (!paradox::isSecondaryIndexExtension(ext) || (ext[0] != 'X' && ext[0] != 'x')) continue;
    ext[0] = ext[0] == 'X' ? 'Y' : 'y';
    const Bytes x = readFile(fs, dir + "/" + e.name);
    Bytes seed(4);
    putLe(seed, 0, static_cast<std::uint32_t>(x.size()), 4);
    seed.insert(seed.end(), x.begin(), x.end());
    if (const auto y = paradox::findFile(fs, dir, e.name.substr(0, dot + 1) + ext)) {
      const Bytes yb = readFile(fs, dir + "/" + *y);
      seed.insert(seed.end(), yb.begin(), yb.end());
    }
    writeFile(out + "/" + e.name + ".xy", seed);
    ++written;
  }
  return written;
}

int typeIndex(paradox::FieldType t) {
  switch (t) {
    case paradox::FieldType::Memo:
      return 0;
    case paradox::FieldType::Blob:
      return 1;
    case paradox::FieldType::FmtMemo:
      return 2;
    case paradox::FieldType::OLE:
      return 3;
    default:
      return 4;
  }
}

Bytes blobSeed(paradox::FieldType type, const std::uint8_t* field, int descSize, const Bytes& mb) {
  Bytes seed{static_cast<std::uint8_t>(typeIndex(type)), static_cast<std::uint8_t>(descSize - 10)};
  seed.insert(seed.end(), field, field + descSize);
  seed.insert(seed.end(), mb.begin(), mb.end());
  return seed;
}

// A small .MB: an empty first block, a single-blob block (type 2) at 0x100
// and a shared block (type 3) at 0x200 with two slots; blocks start at
// multiples of 256 bytes, the unit of a blob's place.
int builtInBlobSeeds(const std::string& out) {
  Bytes mb(0x200 + 0x180, 0);
  const std::string one = "A blob of its own, in a block of type 2.";
  mb[0x100] = 2;
  putLe(mb, 0x101, 1, 2);
  putLe(mb, 0x103, static_cast<std::uint32_t>(one.size()), 4);
  std::copy(one.begin(), one.end(), mb.begin() + 0x109);
  const std::string a = "short memo", b = "another, longer memo text";
  mb[0x200] = 3;
  const std::uint8_t slotA[5] = {0x15, 1, 1, 0, static_cast<std::uint8_t>(a.size() % 16)};
  const std::uint8_t slotB[5] = {0x16, 2, 1, 0, static_cast<std::uint8_t>(b.size() % 16)};
  std::copy(slotA, slotA + 5, mb.begin() + 0x200 + 12);
  std::copy(slotB, slotB + 5, mb.begin() + 0x200 + 17);
  std::copy(a.begin(), a.end(), mb.begin() + 0x200 + 0x150);
  std::copy(b.begin(), b.end(), mb.begin() + 0x200 + 0x160);

  struct Case {
    const char* name;
    paradox::FieldType type;
    std::uint32_t where, length;
  };
  const Case cases[] = {
      {"single", paradox::FieldType::Blob, 0x100 | 0xFF, static_cast<std::uint32_t>(one.size())},
      {"slot0", paradox::FieldType::Memo, 0x200 | 0, static_cast<std::uint32_t>(a.size())},
      {"slot1", paradox::FieldType::FmtMemo, 0x200 | 1, static_cast<std::uint32_t>(b.size())},
      {"leader", paradox::FieldType::Memo, 0, 4},
  };
  const int leader = 10;
  for (const Case& c : cases) {
    Bytes field(leader + 10, 0);
    std::copy(a.begin(), a.begin() + leader, field.begin());
    putLe(field, leader, c.where, 4);
    putLe(field, leader + 4, c.length, 4);
    putLe(field, leader + 8, 1, 2);
    writeFile(out + "/builtin-" + c.name + ".blob",
              blobSeed(c.type, field.data(), leader + 10, mb));
  }
  return 4;
}

int blobSeeds(paradox::FileSystem& fs, const std::string& dir, const std::string& out) {
  int written = builtInBlobSeeds(out);
  if (dir == "-") return written;
  for (const std::string& table : paradox::listTables(fs, dir)) {
    const auto mbName = paradox::findFile(fs, dir, table + ".MB");
    const auto loc = paradox::locateTable(fs, dir, table);
    if (!mbName || !loc) continue;
    const Bytes mb = readFile(fs, dir + "/" + *mbName);
    try {
      paradox::TableReader reader(fs, loc->dbPath());
      const paradox::TableHeader& h = reader.header();
      const std::vector<std::size_t> offsets = h.fieldOffsets();
      int perTable = 0;
      reader.forEachRecord([&](const std::uint8_t* record, std::uint16_t) {
        for (std::size_t i = 0; i < h.fields.size() && perTable < 8; ++i) {
          if (!paradox::isBlob(h.fields[i].type)) continue;
          writeFile(out + "/" + table + "-" + std::to_string(perTable++) + ".blob",
                    blobSeed(h.fields[i].type, record + offsets[i], h.fields[i].descSize, mb));
          ++written;
        }
      });
    } catch (const paradox::EDatabaseError& e) {
      std::cerr << "kalvon-fuzz-seeds: " << e.what() << "\n";
    }
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "xy" && std::string(argv[1]) != "blob")) {
    std::cerr << "usage: kalvon-fuzz-seeds xy|blob DIR|- OUT\n";
    return 2;
  }
  try {
    paradox::FileSystem& fs = paradox::FileSystem::real();
    const int n = std::string(argv[1]) == "xy" ? xySeeds(fs, argv[2], argv[3])
                                               : blobSeeds(fs, argv[2], argv[3]);
    std::cout << n << "\n";
  } catch (const paradox::EDatabaseError& e) {
    std::cerr << "kalvon-fuzz-seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
