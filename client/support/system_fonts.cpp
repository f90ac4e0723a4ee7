/*
 * Asks fontconfig for the installed families on the first call and serves copies of that list
 * afterwards. The process-wide cache is a function-local static, so the first caller pays for the
 * enumeration.
 */
#include "client/support/system_fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>

#include "core/log/log.h"
#include "core/text/utf8.h"

namespace kavrel::support {

std::vector<std::string> FontCache::families() {
  // If the enumerator throws, the flag stays unset and the next call tries again. Once filled, the
  // list no longer changes, so it is copied below without a lock.
  std::call_once(once_, [this] {
    families_ = enumerate_ ? enumerate_() : std::vector<std::string>{};
    KLOG_INFO("[FONTS] {} system font families", families_.size());
  });
  return families_;
}

std::vector<std::string> enumerate_font_families() {
  std::vector<std::string> out;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return out;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = (pattern && objects) ? FcFontList(config, pattern, objects) : nullptr;
  if (fonts != nullptr) {
    for (int i = 0; i < fonts->nfont; ++i) {
      FcChar8* family = nullptr;
      // Index 0 takes only a font's first family name. The text belongs to the pattern, so it is
      // copied before the set is destroyed.
      if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family != nullptr) {
        std::string name(reinterpret_cast<const char*>(family));
        if (!name.empty() && text::is_valid_utf8(name)) out.push_back(std::move(name));
      }
    }
    FcFontSetDestroy(fonts);
  }
  if (objects) FcObjectSetDestroy(objects);
  if (pattern) FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  std::sort(out.begin(), out.end());
  // unique removes only neighbouring repeats, hence the sort first: B, A, B becomes A, B, B and
  // then A, B.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> list_system_fonts() {
  static FontCache cache(&enumerate_font_families);
  return cache.families();
}

}  // namespace kavrel::support
