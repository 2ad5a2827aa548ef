// Plists from the phone (service replies, archives) as the engine reads them: the bounded parser
// (binary or XML), the JSON conversion that feeds the status report (then written out as
// a reply body), and the typed look-ups of a reply dictionary.
#include <plist/plist.h>

#include "companion/device/real/handles.hpp"
#include "companion/device/real/plist_json.hpp"
#include "devtunnel/bounded_plist.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pexora::device::real;
  PlistPtr root(pexora::devtunnel::parse_plist(pexora::devtunnel::ByteView(data, size)));
  if (!root) return 0;
  const nlohmann::json json = plist_to_json(root.get());
  json.dump();  // a reply body: throws on text that is not UTF-8
  if (plist_get_node_type(root.get()) == PLIST_DICT) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root.get(), &it);
    CString iter(static_cast<char*>(it));
    for (int i = 0; i < 64; ++i) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(root.get(), it, &key, &value);
      CString owned(key);
      if (!key) break;
      dict_string(root.get(), key);
      dict_bool(root.get(), key);
      dict_data(root.get(), key);
    }
  }
  return 0;
}
