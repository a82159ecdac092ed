// The rebuild list as data. The index files of a row are its BASE.PX and,
// for each secondary index the row adds, the pair BASE.XGn and BASE.YGn with
// n counting from 0; they are written out here so that the list reads like
// the folder it describes.
#include "maintenance/RebuildList.h"

namespace kalvon::maintenance {

const std::vector<RebuildRow>& rebuildList() {
  static const std::vector<RebuildRow> rows = {
      {"cimke.DB", {"cimke.PX"}, "cimke", {}},
      {"csoport.DB", {"csoport.PX"}, "csoport", {}},
      {"irsz.DB", {"irsz.PX"}, "id", {}},
      {"keretmarka.DB",
       {"keretmarka.PX", "keretmarka.XG0", "keretmarka.YG0"},
       "keretmarka",
       {{"idx_keretmarka_nev", "keretmarka_nev"}}},
      {"lencsemarka.DB",
       {"lencsemarka.PX", "lencsemarka.XG0", "lencsemarka.YG0"},
       "lencsemarka",
       {{"idx_lencsemarka_nev", "lencsemarka_nev"}}},
      {"munkalap.DB", {"munkalap.PX"}, "munkalap", {}},
      {"nevnap.DB", {"nevnap.PX"}, "honap;nap;nev", {}},
      {"tulajdonos.DB", {"tulajdonos.PX"}, "tulajdonos", {}},
      {"ugyfel.DB",
       {"ugyfel.PX", "ugyfel.XG0", "ugyfel.YG0", "ugyfel.XG1", "ugyfel.YG1", "ugyfel.XG2",
        "ugyfel.YG2", "ugyfel.XG3", "ugyfel.YG3", "ugyfel.XG4", "ugyfel.YG4", "ugyfel.XG5",
        "ugyfel.YG5"},
       "ugyfel",
       {{"idx_ugyfel_nev", "ugyfel_nev"},
        {"idx_telefon", "telefon"},
        {"idx_mobil", "mobil"},
        {"idx_dat_utolso", "dat_utolso"},
        {"idx_dat_figyelmeztet", "dat_figyelmeztet"},
        {"idx_szuldatum", "szuldatum"}}},
      {"ugyfel_k.DB", {"ugyfel_k.PX"}, "ugyfel;kulcs", {}},
      // The tip table's key is the client number alone, not a field of its own name.
      {"ugyfel_k_tip.DB", {"ugyfel_k_tip.PX"}, "ugyfel", {}},
      {"ugyfel_sz_kozel.DB", {"ugyfel_sz_kozel.PX"}, "ugyfel;kulcs", {}},
      {"ugyfel_sz_tavol.DB", {"ugyfel_sz_tavol.PX"}, "ugyfel;kulcs", {}},
      {"ugyfel_szemuveg.DB", {"ugyfel_szemuveg.PX"}, "ugyfel;szemuveg", {}},
  };
  return rows;
}

}  // namespace kalvon::maintenance
