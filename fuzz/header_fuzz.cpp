// libFuzzer entry point for the header of a data file (.DB, and the .Xnn/.XGn
// files that share its layout): parseHeader over an in-memory file, then the
// values every reader derives from it. A header that parses must also survive
// being written back unchanged: serializeHeader's bytes parse again to the
// same fields and key. Refusing input with paradox::EDatabaseError is the
// normal outcome; crashes, other exceptions and sanitizer reports are the
// findings.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "paradox/format/Header.h"
#include "support/MemoryFileSystem.h"

namespace {

bool sameFields(const paradox::TableHeader& a, const paradox::TableHeader& b) {
  if (a.fields.size() != b.fields.size() || a.keyFields != b.keyFields ||
      a.recordSize != b.recordSize || a.codePage != b.codePage)
    return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    if (a.fields[i].type != b.fields[i].type || a.fields[i].descSize != b.fields[i].descSize ||
        a.fields[i].name != b.fields[i].name)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  paradox::TableHeader h;
  try {
    h = paradox::parseHeader(fuzzing::MemoryFile("/mem/t.DB", data, size));
  } catch (const paradox::EDatabaseError&) {
    return 0;  // refused with a message
  }

  // What the block reader and the record codecs take from the header.
  const std::vector<std::size_t> offsets = h.fieldOffsets();
  if (offsets.size() != h.fields.size()) fuzzing::propertyFailed("one offset per field");
  std::size_t end = 0;
  for (std::size_t i = 0; i < h.fields.size(); ++i) {
    if (offsets[i] != end) fuzzing::propertyFailed("fields follow each other in a record");
    end += static_cast<std::size_t>(h.fields[i].length());
    (void)paradox::declaredSize(h.fields[i]);
    (void)h.fieldIndex(h.fields[i].name);
  }
  if (end != h.recordSize) fuzzing::propertyFailed("the fields fill the record");
  if (h.recordsPerBlock() < 1) fuzzing::propertyFailed("a block holds a record");
  (void)h.version();

  // Written back unchanged, the header reads back the same.
  paradox::TableHeader copy = h;
  std::vector<std::uint8_t> again;
  try {
    again = paradox::serializeHeader(copy);
  } catch (const paradox::EDatabaseError&) {
    return 0;
  }
  if (h.headerSize < size) again.insert(again.end(), data + h.headerSize, data + size);
  try {
    const paradox::TableHeader back =
        paradox::parseHeader(fuzzing::MemoryFile("/mem/t.DB", again.data(), again.size()));
    if (!sameFields(h, back)) fuzzing::propertyFailed("a rewritten header reads back the same");
  } catch (const paradox::EDatabaseError&) {
    fuzzing::propertyFailed("a rewritten header is refused");
  }
  return 0;
}
