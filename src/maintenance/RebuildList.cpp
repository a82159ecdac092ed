// The rebuild list as data. The index files of a row are its BASE.PX and,
// for each secondary index the row adds, the pair BASE.XGn and BASE.YGn with
// n counting from 0; they are written out here so that the list reads like
// the folder it describes.
#include "maintenance/RebuildList.h"

namespace kalvon::maintenance {

namespace {

db::TIndexDef key(const std::string& fields) {
  return {"", fields, db::ixPrimary, ""};
}

db::TIndexDef secondary(const std::string& name, const std::string& field) {
  return {name, field, db::ixCaseInsensitive, ""};
}

}  // namespace

const std::vector<RebuildRow>& rebuildList() {
  static const std::vector<RebuildRow> rows = {
      {"cimke.DB", {"cimke.PX"}, key("cimke"), {}},
      {"csoport.DB", {"csoport.PX"}, key("csoport"), {}},
      {"irsz.DB", {"irsz.PX"}, key("id"), {}},
      {"keretmarka.DB",
       {"keretmarka.PX", "keretmarka.XG0", "keretmarka.YG0"},
       key("keretmarka"),
       {secondary("idx_keretmarka_nev", "keretmarka_nev")}},
      {"lencsemarka.DB",
       {"lencsemarka.PX", "lencsemarka.XG0", "lencsemarka.YG0"},
       key("lencsemarka"),
       {secondary("idx_lencsemarka_nev", "lencsemarka_nev")}},
      {"munkalap.DB", {"munkalap.PX"}, key("munkalap"), {}},
      {"nevnap.DB", {"nevnap.PX"}, key("honap;nap;nev"), {}},
      {"tulajdonos.DB", {"tulajdonos.PX"}, key("tulajdonos"), {}},
      {"ugyfel.DB",
       {"ugyfel.PX", "ugyfel.XG0", "ugyfel.YG0", "ugyfel.XG1", "ugyfel.YG1", "ugyfel.XG2",
        "ugyfel.YG2", "ugyfel.XG3", "ugyfel.YG3", "ugyfel.XG4", "ugyfel.YG4", "ugyfel.XG5",
        "ugyfel.YG5"},
       key("ugyfel"),
       {secondary("idx_ugyfel_nev", "ugyfel_nev"), secondary("idx_telefon", "telefon"),
        secondary("idx_mobil", "mobil"), secondary("idx_dat_utolso", "dat_utolso"),
        secondary("idx_dat_figyelmeztet", "dat_figyelmeztet"),
        secondary("idx_szuldatum", "szuldatum")}},
      {"ugyfel_k.DB", {"ugyfel_k.PX"}, key("ugyfel;kulcs"), {}},
      // The tip table's key is the client number alone, not a field of its own name.
      {"ugyfel_k_tip.DB", {"ugyfel_k_tip.PX"}, key("ugyfel"), {}},
      {"ugyfel_sz_kozel.DB", {"ugyfel_sz_kozel.PX"}, key("ugyfel;kulcs"), {}},
      {"ugyfel_sz_tavol.DB", {"ugyfel_sz_tavol.PX"}, key("ugyfel;kulcs"), {}},
      {"ugyfel_szemuveg.DB", {"ugyfel_szemuveg.PX"}, key("ugyfel;szemuveg"), {}},
  };
  return rows;
}

}  // namespace kalvon::maintenance
