#include "keys/keymap_search.h"

#include <xkbcommon/xkbcommon.h>

#include <utility>

namespace keyboard_layout {

namespace {

bool is_keypad(xkb_keysym_t sym) { return sym >= XKB_KEY_KP_Space && sym <= XKB_KEY_KP_Equal; }

bool is_dead(xkb_keysym_t sym) { return sym >= XKB_KEY_dead_grave && sym <= 0xFEAF; }

// Whether `sym` is what typing `c` means.
bool types(xkb_keysym_t sym, char32_t c) {
  if (c == U'\n') return sym == XKB_KEY_Return;
  if (c == U'\t') return sym == XKB_KEY_Tab;
  if (is_keypad(sym) || is_dead(sym)) return false;
  return xkb_keysym_to_utf32(sym) == static_cast<std::uint32_t>(c);
}

}  // namespace

std::uint32_t keysym_for_character(char32_t c) noexcept {
  if (c == U'\n') return XKB_KEY_Return;
  if (c == U'\t') return XKB_KEY_Tab;
  return xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
}

std::size_t KeymapSearch::CacheHash::operator()(const CacheKey& key) const noexcept {
  return std::hash<std::uint64_t>{}((std::uint64_t{key.c} << 40) ^
                                    (std::uint64_t{key.state.layout} << 32) ^
                                    key.state.locked_mods);
}

KeymapSearch::KeymapSearch(xkb_keymap* keymap)
    : keymap_(xkb_keymap_ref(keymap)), scratch_(xkb_state_new(keymap)) {
  // The modifier keys text may need, each with the modifiers it sets when pressed alone.
  struct Known {
    xkb_keysym_t sym;
    std::optional<Keycode> keycode;
    std::uint32_t mods = 0;
  };
  Known known[] = {
      {XKB_KEY_Shift_L, {}}, {XKB_KEY_ISO_Level3_Shift, {}}, {XKB_KEY_ISO_Level5_Shift, {}}};
  for (Known& k : known) {
    k.keycode = keycode_of(k.sym);
    if (!k.keycode || scratch_ == nullptr) continue;
    xkb_state* probe = xkb_state_new(keymap_);
    if (probe == nullptr) continue;
    xkb_state_update_key(probe, *k.keycode, XKB_KEY_DOWN);
    k.mods = xkb_state_serialize_mods(probe, XKB_STATE_MODS_DEPRESSED);
    xkb_state_unref(probe);
    if (k.mods == 0) k.keycode.reset();  // a key that sets nothing reaches no level
  }
  // Every subset, fewest keys first; the empty one leads.
  constexpr unsigned kKnown = std::size(known);
  for (unsigned size = 0; size <= kKnown; ++size) {
    for (unsigned subset = 0; subset < (1U << kKnown); ++subset) {
      if (static_cast<unsigned>(__builtin_popcount(subset)) != size) continue;
      Combo combo;
      bool usable = true;
      for (unsigned i = 0; i < kKnown; ++i) {
        if ((subset & (1U << i)) == 0) continue;
        if (!known[i].keycode) usable = false;
        if (!usable) break;
        combo.keys.push_back(*known[i].keycode);
        combo.mods |= known[i].mods;
      }
      if (usable) combos_.push_back(std::move(combo));
    }
  }
}

KeymapSearch::~KeymapSearch() {
  if (scratch_ != nullptr) xkb_state_unref(scratch_);
  if (keymap_ != nullptr) xkb_keymap_unref(keymap_);
}

KeymapSearch::KeymapSearch(KeymapSearch&& other) noexcept
    : keymap_(std::exchange(other.keymap_, nullptr)),
      scratch_(std::exchange(other.scratch_, nullptr)),
      combos_(std::move(other.combos_)),
      cache_(std::move(other.cache_)) {}

KeymapSearch& KeymapSearch::operator=(KeymapSearch&& other) noexcept {
  if (this != &other) {
    KeymapSearch gone(std::move(*this));
    keymap_ = std::exchange(other.keymap_, nullptr);
    scratch_ = std::exchange(other.scratch_, nullptr);
    combos_ = std::move(other.combos_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

std::optional<Keycode> KeymapSearch::keycode_of(std::uint32_t keysym) const {
  const xkb_keycode_t lowest = xkb_keymap_min_keycode(keymap_);
  const xkb_keycode_t highest = xkb_keymap_max_keycode(keymap_);
  for (xkb_keycode_t code = lowest; code <= highest; ++code) {
    const xkb_keysym_t* syms = nullptr;
    if (xkb_keymap_key_get_syms_by_level(keymap_, code, 0, 0, &syms) == 1 && syms[0] == keysym) {
      return code;
    }
  }
  return std::nullopt;
}

std::optional<Stroke> KeymapSearch::find(char32_t c, LockedState state) {
  const CacheKey key{c, state};
  if (const auto hit = cache_.find(key); hit != cache_.end()) return hit->second;
  auto found = search(c, state);
  // Bounded: a text of many different characters cannot grow it past a few thousand entries.
  if (cache_.size() >= 4096) cache_.clear();
  cache_.emplace(key, found);
  return found;
}

std::optional<Stroke> KeymapSearch::search(char32_t c, LockedState state) {
  if (scratch_ == nullptr) return std::nullopt;
  const xkb_layout_index_t layouts = xkb_keymap_num_layouts(keymap_);
  const xkb_keycode_t lowest = xkb_keymap_min_keycode(keymap_);
  const xkb_keycode_t highest = xkb_keymap_max_keycode(keymap_);
  std::optional<Stroke> best;
  std::size_t best_keys = 0;
  // The active layout first: typing in another one means switching layouts around the key.
  for (xkb_layout_index_t step = 0; step < layouts; ++step) {
    const xkb_layout_index_t layout = (state.layout + step) % layouts;
    for (xkb_keycode_t code = lowest; code <= highest; ++code) {
      const xkb_layout_index_t own = xkb_keymap_num_layouts_for_key(keymap_, code);
      if (own == 0) continue;
      const xkb_layout_index_t wrapped = layout % own;
      const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, code, wrapped);
      for (xkb_level_index_t level = 0; level < levels; ++level) {
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(keymap_, code, wrapped, level, &syms) != 1) continue;
        if (!types(syms[0], c)) continue;
        for (const Combo& combo : combos_) {
          if (best && combo.keys.size() >= best_keys) break;
          if (!reaches(code, layout, level, combo, state)) continue;
          best = Stroke{code, layout, combo.keys};
          best_keys = combo.keys.size();
          break;
        }
        if (best && best_keys == 0) return best;
      }
    }
    if (best) return best;
  }
  return best;
}

// Checked on a scratch state rather than read from the key type's table, so that locks (Caps
// Lock turning a letter's levels round, Num Lock) count as the keyboard holds them.
bool KeymapSearch::reaches(Keycode keycode, std::uint32_t layout, std::uint32_t level,
                           const Combo& combo, LockedState state) {
  xkb_state_update_mask(scratch_, combo.mods, 0, state.locked_mods, 0, 0, layout);
  // A key with fewer layouts than the keymap (space, Return, a key bound on its own) reads
  // `layout` wrapped into its own range: it types in every layout without a switch.
  const xkb_layout_index_t own = xkb_keymap_num_layouts_for_key(keymap_, keycode);
  if (own == 0) return false;
  const xkb_layout_index_t wrapped = layout % own;
  if (xkb_state_key_get_layout(scratch_, keycode) != wrapped) return false;
  if (xkb_state_key_get_level(scratch_, keycode, wrapped) != level) return false;
  // Lock may turn the symbol into its capital even at the right level.
  const xkb_keysym_t* syms = nullptr;
  if (xkb_state_key_get_syms(scratch_, keycode, &syms) != 1) return false;
  const xkb_keysym_t* wanted = nullptr;
  if (xkb_keymap_key_get_syms_by_level(keymap_, keycode, wrapped, level, &wanted) != 1) {
    return false;
  }
  return xkb_state_key_get_one_sym(scratch_, keycode) == wanted[0];
}

}  // namespace keyboard_layout
