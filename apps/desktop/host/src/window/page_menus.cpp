/*
 * Keeps the page's menus and trays as trees of shared nodes and has the shell draw them again when
 * they change. A command enters through run, which picks the tray or the menu handler; the handler
 * reads its arguments, changes the tree under mutex_, releases it and then redraws. Drawing copies
 * the tree into a Flat under the lock and calls the shell after it is released. A choice made in
 * the shell comes back through on_chosen, which finds the node by the serial number in the item's
 * name.
 */
#include "window/page_menus.hpp"

#include <deque>

#include <fmt/format.h>

#include "base/args.hpp"
#include "tr_core/base/error.hpp"
#include "window/menu.hpp"

namespace tr_desktop_lib::page_menus {

using tr_core::Error;
using tr_core::json::Value;

namespace {

// Read in both directions: kind_arg turns the page's text into a kind and kind_name turns it back.
// A kind without a row here could not be named by the page and would have an empty name in
// messages.
constexpr std::pair<Kind, std::string_view> kKinds[] = {
    {Kind::menu, "Menu"},       {Kind::item, "MenuItem"}, {Kind::predefined, "Predefined"},
    {Kind::submenu, "Submenu"}, {Kind::check, "Check"},   {Kind::icon, "Icon"},
};

// The page's predefined items, the toolkit's item each stands for and its label.
struct Predefined {
  std::string_view page, toolkit, label;
};
// build searches the page column and label_of the toolkit column. Keep both free of duplicates:
// build would take the last match, label_of the first.
constexpr Predefined kPredefined[] = {
    {"Separator", "separator", ""},
    {"Copy", "copy", "Copy"},
    {"Cut", "cut", "Cut"},
    {"Paste", "paste", "Paste"},
    {"SelectAll", "select_all", "Select All"},
    {"Undo", "undo", "Undo"},
    {"Redo", "redo", "Redo"},
    {"Minimize", "minimize", "Minimize"},
    {"Maximize", "maximize", "Maximize"},
    {"Fullscreen", "fullscreen", "Fullscreen"},
    {"Hide", "hide", "Hide"},
    {"CloseWindow", "close_window", "Close Window"},
    {"Quit", "quit", "Quit"},
    {"About", "about", "About"},
};
// Items of other systems' menus that this desktop has no counterpart for.
constexpr std::string_view kElsewhere[] = {"ShowAll", "Services", "BringAllToFront", "HideOthers"};

std::string_view label_of(std::string_view toolkit) {
  for (const auto& p : kPredefined)
    if (p.toolkit == toolkit) return p.label;
  return {};
}

// The match is exact, so "Check" gives Kind::check while "check" is refused like any unknown word.
Kind kind_arg(const std::string& key, std::string_view name, const Value& v) {
  if (v.is_string())
    for (const auto& [kind, text] : kKinds)
      if (v.get<std::string>() == text) return kind;
  throw args::bad_arg(key, name,
                      v.is_string() ? fmt::format("unknown variant `{}`, expected one of `Menu`, `MenuItem`, "
                                                  "`Predefined`, `Submenu`, `Check`, `Icon`",
                                                  v.get<std::string>())
                                    : fmt::format("invalid type: {}, expected an item kind", args::kind_name(v)));
}

// The range is checked before the narrowing read. So 7 passes, -1 and 4294967296 are reported as
// invalid values, and 1.5 or "7" as invalid types.
std::uint32_t u32_of(const std::string& key, std::string_view name, const Value& v) {
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 4294967295)
    return v.get<std::uint32_t>();
  if (v.is_number_integer())
    throw args::bad_arg(key, name, fmt::format("invalid value: integer `{}`, expected u32", v.dump()));
  throw args::bad_arg(key, name, fmt::format("invalid type: {}, expected u32", args::kind_name(v)));
}

// A member of an options object; null when absent.
const Value& member(const Value& object, std::string_view name) {
  // Static, because the function returns a reference that must outlive the call.
  static const Value none;
  auto it = object.find(name);
  return it == object.end() ? none : *it;
}

std::optional<std::string> option_text(const std::string& key, std::string_view arg, const Value& options,
                                       std::string_view name) {
  const Value& v = member(options, name);
  // An explicit null counts as absent: {"id": null} and {} both give nullopt. A value of another
  // type throws instead of being ignored.
  if (v.is_null()) return std::nullopt;
  if (!v.is_string())
    throw args::bad_arg(key, arg,
                        fmt::format("invalid type: {}, expected a string for `{}`", args::kind_name(v), name));
  return v.get<std::string>();
}

std::string required_text(const std::string& key, std::string_view arg, const Value& options, std::string_view name) {
  auto text = option_text(key, arg, options, name);
  // Only absence or null is an error here; an empty string is accepted as a text.
  if (!text) throw args::bad_arg(key, arg, fmt::format("missing field `{}`", name));
  return *text;
}

bool option_flag(const std::string& key, std::string_view arg, const Value& options, std::string_view name,
                 bool otherwise) {
  const Value& v = member(options, name);
  // The default applies to absence and null alone; a number or a string in place of the flag
  // throws.
  if (v.is_null()) return otherwise;
  if (!v.is_boolean())
    throw args::bad_arg(key, arg,
                        fmt::format("invalid type: {}, expected a boolean for `{}`", args::kind_name(v), name));
  return v.get<bool>();
}

// An accelerator as the page gives it, checked against the toolkit's keys.
std::string accelerator_of(std::optional<std::string> given) {
  // Absent and empty both mean no shortcut. For the rest the translation is run only to see
  // whether it throws: the node keeps the page's spelling, and Flat::add translates it at each
  // draw. A bad shortcut thus fails the command that brought it, before a node has changed.
  if (!given || given->empty()) return {};
  (void)menu::gtk_accelerator(*given);
  return *given;
}

std::optional<std::uint32_t> optional_u32(const std::string& key, const std::optional<Value>& args,
                                          std::string_view name) {
  // Arguments that are missing or not an object count as having no such value, so this throws only
  // when a value is there and is not a u32.
  if (!args || !args->is_object()) return std::nullopt;
  const Value& v = member(*args, name);
  if (v.is_null()) return std::nullopt;
  return u32_of(key, name, v);
}

// The reference points into args or at the static null, so it must not be kept longer than args.
const Value& optional_arg(const std::optional<Value>& args, std::string_view name) {
  static const Value none;
  if (!args || !args->is_object()) return none;
  return member(*args, name);
}

// These four tests say which commands a kind accepts, and build uses some of them to decide which
// options to read. A predefined item, for example, has a text that can be set, but set_enabled and
// set_accelerator refuse it.
bool holds_items(Kind kind) { return kind == Kind::menu || kind == Kind::submenu; }
bool has_text(Kind kind) { return kind != Kind::menu; }
bool can_disable(Kind kind) {
  return kind == Kind::item || kind == Kind::submenu || kind == Kind::check || kind == Kind::icon;
}
bool has_accelerator(Kind kind) { return kind == Kind::item || kind == Kind::check || kind == Kind::icon; }

// Searches the whole subtree by address, not by id, since ids may repeat. The root itself is not
// counted, so callers compare it separately. The recursion ends because check_insertable keeps
// cycles out of the tree.
bool contains(const Node& root, const Node* node) {
  for (const auto& child : root.items)
    if (child.get() == node || contains(*child, node)) return true;
  return false;
}

// Reads id and kind without mutex_. That works because both are set only while a node is being
// made; a command that changed either later would have to lock here too.
Value described(std::uint32_t rid, const Node& node) {
  return Value::array({rid, node.id, std::string(kind_name(node.kind))});
}

}  // namespace

std::string_view kind_name(Kind kind) {
  for (const auto& [k, text] : kKinds)
    if (k == kind) return text;
  return {};
}

// The shell's view of a menu: items that point into strings and lists kept here.
struct Menus::Flat {
  // Deques, because adding at the end leaves the existing elements in place. A vector would move
  // its strings as it grows, and the pointers to short texts kept inside them would dangle.
  std::deque<std::string> texts;
  std::deque<std::vector<TrMenuItem>> lists;
  // A share in each image drawn, so the pixels stay alive if another command replaces the node's
  // icon while the shell still reads them.
  std::vector<std::shared_ptr<const images::Image>> icons;

  // The pointer is valid as long as this Flat is.
  const char* keep(std::string text) {
    texts.push_back(std::move(text));
    return texts.back().c_str();
  }

  // Turns one level of the tree into an array and calls itself for submenus. For a menu that holds
  // one submenu of two items, the inner array of two is stored first, then the outer array of one,
  // whose entry points at the inner with a count of 2. Call it with mutex_ held, since it reads
  // the nodes.
  std::pair<const TrMenuItem*, size_t> add(const Node& menu) {
    std::vector<TrMenuItem> list;
    for (const auto& child : menu.items) {
      // Starts zeroed, so the icon, accelerator and child pointers stay null unless a case below
      // sets them.
      TrMenuItem item{};
      item.enabled = child->enabled ? 1 : 0;
      item.checked = child->checked ? 1 : 0;
      // The shell gets the serial, as in "node:7", and not the page's id: the page may use an id
      // twice, while a serial belongs to one node.
      item.id = keep("node:" + std::to_string(child->serial));
      item.text = keep(child->text);
      switch (child->kind) {
        case Kind::menu:
          continue;  // never inside another menu
        case Kind::item:
          item.kind = TR_MENU_ITEM;
          break;
        case Kind::icon:
          item.kind = TR_MENU_ITEM;
          // Without an image the entry is drawn as a plain item.
          if (child->icon) {
            icons.push_back(child->icon);
            item.icon = child->icon->rgba.data();
            item.icon_width = static_cast<int>(child->icon->width);
            item.icon_height = static_cast<int>(child->icon->height);
          }
          break;
        case Kind::check:
          item.kind = TR_MENU_CHECK;
          break;
        case Kind::submenu: {
          item.kind = TR_MENU_SUBMENU;
          auto [items, count] = add(*child);
          item.items = items;
          item.count = count;
          break;
        }
        case Kind::predefined:
          item.kind = child->predefined == "separator" ? TR_MENU_SEPARATOR : TR_MENU_STANDARD;
          // The toolkit's own name, such as "copy", replaces the serial. It lacks the "node:"
          // prefix, so on_chosen would turn it away.
          item.id = keep(child->predefined);
          // The page gave no text of its own, so the stock label kept in the node is not sent.
          if (child->toolkit_label) item.text = nullptr;
          break;
      }
      if (!child->accelerator.empty()) item.accelerator = keep(menu::gtk_accelerator(child->accelerator));
      list.push_back(item);
    }
    // The address is taken after the move, from the list in its final place.
    lists.push_back(std::move(list));
    return {lists.back().data(), lists.back().size()};
  }
};

// Stores its parts and draws nothing; start does the first drawing. The shell is held by pointer
// and the resources by reference, so both have to outlive this object.
Menus::Menus(const TrShell* shell, images::Resources& resources, Outlets outlets, std::string app_name,
             std::string version)
    : shell_(shell),
      resources_(resources),
      outlets_(std::move(outlets)),
      app_name_(std::move(app_name)),
      version_(std::move(version)) {}

// Call it with mutex_ held: it changes the serial counter and the index. The node's id begins as
// its serial in text form, and callers replace it when they have a better one.
Menus::Held Menus::make(Kind kind) {
  // The index holds weak references, so it keeps no node alive, but entries of dead nodes would
  // pile up. They are swept once every 256 nodes, when the last serial is 255, 511 and so on.
  if (last_serial_ % 256 == 255) std::erase_if(by_serial_, [](const auto& entry) { return entry.second.expired(); });
  auto node = std::make_shared<Node>();
  node->serial = ++last_serial_;
  node->kind = kind;
  node->id = std::to_string(node->serial);
  by_serial_[node->serial] = node;
  return node;
}

// Copies the plain lists of menu::app_menu into nodes: a bar, its submenus, their items. It does
// not lock, so the caller must hold mutex_ for make.
Menus::Held Menus::default_menu() {
  Held bar = make(Kind::menu);
  for (const auto& m : menu::app_menu()) {
    Held sub = make(Kind::submenu);
    sub->text = m.title;
    for (const auto& entry : m.items) {
      // Standard entries and separators both become predefined nodes; the predefined name below
      // tells them apart.
      Held item = make(entry.kind == menu::Kind::item ? Kind::item : Kind::predefined);
      if (entry.kind == menu::Kind::item) {
        item->id = entry.id;
        item->text = entry.text;
        item->accelerator = entry.accelerator;
        item->enabled = entry.enabled;
      } else {
        // A separator has an empty id in the plain list, so its name is given here.
        item->predefined = entry.kind == menu::Kind::separator ? "separator" : entry.id;
        // The label is stored so that the "text" command has an answer, while toolkit_label keeps
        // it from being sent to the shell.
        item->text = std::string(label_of(item->predefined));
        item->toolkit_label = true;
      }
      sub->items.push_back(item);
    }
    bar->items.push_back(sub);
  }
  return bar;
}

Menus::Held Menus::tray_menu() {
  Held root = make(Kind::menu);
  for (const auto& entry : menu::tray_menu()) {
    Held item = make(entry.kind == menu::Kind::item ? Kind::item : Kind::predefined);
    item->id = entry.id;
    item->text = entry.text;
    item->enabled = entry.enabled;
    // Whatever is not a plain item becomes a separator, which fits a list of items and separators.
    // A standard entry added to menu::tray_menu would come out as a separator too, and an
    // accelerator there would not be copied.
    if (entry.kind != menu::Kind::item) {
      item->predefined = "separator";
      item->toolkit_label = true;
    }
    root->items.push_back(item);
  }
  return root;
}

void Menus::start() {
  {
    // The block ends before the drawing below because draw_bar and draw_tray take mutex_
    // themselves.
    std::lock_guard guard(mutex_);
    app_menu_ = default_menu();
    auto tray = std::make_shared<Tray>();
    tray->id = "main";
    tray->menu = tray_menu();
    tray->tooltip = "Tallowreach";
    // From here on "main" is taken, so a "new" tray command with that id is refused.
    trays_["main"] = tray;
  }
  try {
    draw_bar();
  } catch (const std::exception& e) {
    throw Error("couldn't build the application menu", {Error::from(e).chain()});
  }
  try {
    draw_tray("main");
  } catch (const std::exception& e) {
    throw Error("couldn't build the tray", {Error::from(e).chain()});
  }
}

// A null changed stands for any change, so each view counts as showing it. Otherwise the node must
// be the root or lie somewhere below it. Callers hold mutex_.
bool Menus::shows(const Node& root, const Node* changed) const {
  return !changed || &root == changed || contains(root, changed);
}

void Menus::draw_bar() {
  // Declared outside the locked block because bar points into it until set_menu_bar returns.
  Flat flat;
  TrMenuBar bar{};
  {
    std::lock_guard guard(mutex_);
    if (!app_menu_) return;
    auto [items, count] = flat.add(*app_menu_);
    // The number is drawn under the same lock as the copy, so a later copy has a higher number
    // even if its call reaches the shell first. The bar and the trays share one counter.
    bar = TrMenuBar{items, count, app_name_.c_str(), version_.c_str(), ++generation_};
  }
  char err[512] = {0};
  if (shell_->set_menu_bar(&bar, err, sizeof(err)) != 0) throw Error(err);
}

void Menus::draw_tray(const std::string& id) {
  Flat flat;
  TrTray tray{};
  {
    std::lock_guard guard(mutex_);
    auto it = trays_.find(id);
    // The tray can be removed after a caller noted its id and before this lock; then there is
    // nothing left to draw.
    if (it == trays_.end()) return;
    const Tray& t = *it->second;
    // The texts are copied because t may be changed by another command as soon as the lock is
    // released, before the shell has read them.
    tray.id = flat.keep(t.id);
    tray.tooltip = t.tooltip ? flat.keep(*t.tooltip) : nullptr;
    tray.title = t.title ? flat.keep(*t.title) : nullptr;
    if (t.menu) std::tie(tray.items, tray.count) = flat.add(*t.menu);
    if (t.icon) {
      flat.icons.push_back(t.icon);
      tray.icon = t.icon->rgba.data();
      tray.icon_width = static_cast<int>(t.icon->width);
      tray.icon_height = static_cast<int>(t.icon->height);
    }
    tray.icon_dir = t.icon_dir ? flat.keep(*t.icon_dir) : nullptr;
    tray.visible = t.visible ? 1 : 0;
    tray.generation = ++generation_;
  }
  char err[512] = {0};
  if (shell_->set_tray(&tray, err, sizeof(err)) != 0) throw Error(err);
}

// Counts the bar and the trays that show the node, not the places within them: a check item twice
// in the bar gives 1, in the bar and one tray 2. Menus popped up on request are not counted.
size_t Menus::views_of(const Node* node) const {
  std::lock_guard guard(mutex_);
  size_t count = app_menu_ && shows(*app_menu_, node) ? 1 : 0;
  for (const auto& [id, tray] : trays_) count += tray->menu && shows(*tray->menu, node) ? 1 : 0;
  return count;
}

void Menus::redraw(const Node* changed) {
  bool bar = false;
  // The ids are collected first and drawn after the block, since draw_tray takes mutex_ itself. An
  // error from one drawing leaves the remaining trays undrawn.
  std::vector<std::string> trays;
  {
    std::lock_guard guard(mutex_);
    bar = app_menu_ && shows(*app_menu_, changed);
    for (const auto& [id, tray] : trays_)
      if (tray->menu && shows(*tray->menu, changed)) trays.push_back(id);
  }
  if (bar) draw_bar();
  for (const auto& id : trays) draw_tray(id);
}

// Returns false only for names without the "node:" prefix, which leaves them to the caller. A name
// with the prefix is used up even if nothing follows from it, as with "node:x" or the serial of a
// node that is gone.
bool Menus::on_chosen(std::string_view name) {
  if (!name.starts_with("node:")) return false;
  std::uint64_t serial = 0;
  try {
    serial = std::stoull(std::string(name.substr(5)));
  } catch (const std::exception&) {
    return true;
  }
  // Held outside the block so that the node survives the callbacks, even if they drop it from its
  // menu.
  Held node;
  std::optional<std::uint32_t> handler;
  std::string id;
  {
    std::lock_guard guard(mutex_);
    auto it = by_serial_.find(serial);
    if (it == by_serial_.end()) return true;
    // The index may still list a node whose last owner has let go; such a choice is ignored.
    node = it->second.lock();
    if (!node) return true;
    // A panel can send a choice of an item it shows disabled: nothing is chosen,
    // and a check mark the toolkit turned goes back.
    if (!node->enabled) {
      // The lambda owns a share of the node, so the bare pointer passed on stays valid until the
      // task has run.
      if (node->kind == Kind::check && outlets_.post) outlets_.post([this, node] { redraw_quietly(node.get()); });
      return true;
    }
    // A check item turns over when it is chosen; the toolkit's own mark has already.
    if (node->kind == Kind::check) node->checked = !node->checked;
    // Copied so that the callbacks below run without mutex_ and may call back into the menus. A
    // check item has turned by then, so a handler that asks sees the new state.
    handler = node->handler;
    id = node->id;
  }
  // A handler given by the page takes the choice alone. Items without one, such as those of the
  // default menu, report their id through chosen, for example "session:new".
  if (handler) {
    if (outlets_.send) outlets_.send(*handler, Value(id));
  } else if (outlets_.chosen) {
    outlets_.chosen(id);
  }
  // Other views of the check item follow, once the toolkit's signal is over;
  // the one it was chosen in has turned its mark itself.
  if (node->kind == Kind::check && outlets_.post && views_of(node.get()) > 1)
    outlets_.post([this, node] { redraw_quietly(node.get()); });
  return true;
}

// For redraws posted for later, when the command or choice behind them has finished and no caller
// is left to take an error.
void Menus::redraw_quietly(const Node* changed) {
  try {
    redraw(changed);
  } catch (const std::exception&) {
    // the views keep what they showed; the next change draws them again
  }
}

Menus::Held Menus::node_arg(const std::string& key, const std::optional<Value>& args, std::optional<Kind> want) {
  std::uint32_t rid = u32_of(key, "rid", args::arg(key, args, "rid"));
  const Value& kind = optional_arg(args, "kind");
  // A kind sent by the page replaces the one the caller asked for, and the node is then checked
  // against it.
  if (!kind.is_null()) want = kind_arg(key, "kind", kind);
  Held node = resources_.held<Node>(rid);
  if (!node) throw Error(fmt::format("the resource {} is not a menu or a menu item", rid));
  if (want && node->kind != *want)
    throw Error(fmt::format("the resource {} is a {}, not a {}", rid, kind_name(node->kind), kind_name(*want)));
  return node;
}

// Accepts an item in two forms: [12, "Check"] refers to a node that exists, and an object
// describes a new one that is built on the spot.
Menus::Held Menus::item_arg(const std::string& key, std::string_view name, const Value& v,
                            const ImageReader& read_image) {
  if (v.is_array()) {
    if (v.size() != 2)
      throw args::bad_arg(key, name, fmt::format("invalid length {}, expected a resource id and a kind", v.size()));
    std::uint32_t rid = u32_of(key, name, v[0]);
    Kind kind = kind_arg(key, name, v[1]);
    Held node = resources_.held<Node>(rid);
    if (!node) throw Error(fmt::format("the resource {} is not a menu or a menu item", rid));
    // The page's idea of the kind must match the node, so a mixed-up id is reported instead of
    // changing the wrong sort of item.
    if (node->kind != kind)
      throw Error(fmt::format("the resource {} is a {}, not a {}", rid, kind_name(node->kind), kind_name(kind)));
    return node;
  }
  if (!v.is_object())
    throw args::bad_arg(key, name,
                        fmt::format("invalid type: {}, expected an item or its options", args::kind_name(v)));
  // Options of a new item: the kind follows from what they carry.
  Kind kind = v.contains("item")      ? Kind::predefined
              : v.contains("checked") ? Kind::check
              : v.contains("items")   ? Kind::submenu
              : v.contains("icon")    ? Kind::icon
                                      : Kind::item;
  // An item described inside a list carries its handler among its own options, while
  // menu_command's "new" reads it beside the options.
  std::optional<std::uint32_t> handler;
  if (const Value& h = member(v, "handler"); !h.is_null()) handler = u32_of(key, name, h);
  return build(key, kind, v, handler, read_image);
}

// Null gives an empty list, and the order is kept. For an item that is itself a submenu the calls
// go round through item_arg and build back to here, one level deeper each time.
std::vector<Menus::Held> Menus::items_arg(const std::string& key, const Value& v, const ImageReader& read_image) {
  if (v.is_null()) return {};
  if (!v.is_array())
    throw args::bad_arg(key, "items", fmt::format("invalid type: {}, expected a sequence", args::kind_name(v)));
  std::vector<Held> out;
  for (const auto& item : v) out.push_back(item_arg(key, "items", item, read_image));
  return out;
}

namespace {

// The second test keeps the tree free of cycles. If A holds B, putting A into B is refused because
// A already contains B; otherwise contains and Flat::add would never come to an end. Both nodes
// are read, so mutex_ must be held.
void check_insertable(const Node& parent, const Node& child) {
  if (child.kind == Kind::menu) throw Error("a menu cannot go inside another menu; a submenu can");
  if (&child == &parent || contains(child, &parent)) throw Error("a submenu cannot go inside itself");
}

}  // namespace

Menus::Held Menus::build(const std::string& key, Kind kind, const Value& options, std::optional<std::uint32_t> handler,
                         const ImageReader& read_image) {
  const std::string_view arg = "options";
  auto id = option_text(key, arg, options, "id");
  std::vector<Held> items;
  // Done before the lock below, because describing a nested item calls build again, and that call
  // takes mutex_ itself.
  if (holds_items(kind)) items = items_arg(key, member(options, "items"), read_image);
  std::string text, predefined, accelerator;
  bool toolkit_label = false;
  if (kind == Kind::predefined) {
    const Value& item = member(options, "item");
    std::string name;
    if (item.is_string()) name = item.get<std::string>();
    // Only the key is used: {"About": {...}} gives the name "About".
    if (item.is_object() && item.size() == 1) name = item.begin().key();  // {"About": its details}
    if (name.empty())
      throw args::bad_arg(key, arg,
                          item.is_null()
                              ? std::string("missing field `item`")
                              : fmt::format("invalid type: {}, expected a predefined item", args::kind_name(item)));
    for (const auto& p : kPredefined)
      if (p.page == name) predefined = p.toolkit;
    // Tested before the general failure below, which would otherwise report these known names as
    // unknown.
    for (const auto& elsewhere : kElsewhere)
      if (elsewhere == name) throw Error(fmt::format("the predefined item `{}` is not available on Linux", name));
    if (predefined.empty()) throw args::bad_arg(key, arg, fmt::format("unknown predefined item `{}`", name));
    auto given = option_text(key, arg, options, "text");
    // An empty text still counts as given, so it is sent to the shell in place of the stock label.
    toolkit_label = !given;
    text = given ? *given : std::string(label_of(predefined));
  } else if (kind != Kind::menu) {
    text = required_text(key, arg, options, "text");
  }
  if (has_accelerator(kind)) accelerator = accelerator_of(option_text(key, arg, options, "accelerator"));
  bool enabled = option_flag(key, arg, options, "enabled", true);
  // For other kinds the "checked" option is not even read, so a wrong type there goes unnoticed.
  bool checked = kind == Kind::check && option_flag(key, arg, options, "checked", false);
  std::shared_ptr<const images::Image> icon;
  if (kind == Kind::icon) {
    if (const Value& v = member(options, "icon"); !v.is_null()) icon = read_image(arg, v);
  }

  // All options have been read by now, so a bad one throws before a serial is used up.
  std::lock_guard guard(mutex_);
  Held node = make(kind);
  if (id) node->id = *id;
  node->text = std::move(text);
  node->toolkit_label = toolkit_label;
  node->predefined = std::move(predefined);
  node->accelerator = std::move(accelerator);
  node->enabled = enabled;
  node->checked = checked;
  node->icon = std::move(icon);
  node->handler = handler;
  // If a child is refused, the new node is dropped with the exception, and its index entry goes at
  // a later sweep in make.
  for (const auto& child : items) check_insertable(*node, *child);
  node->items = std::move(items);
  return node;
}

Value Menus::handle(const Held& node) { return resources_.add_held(node); }

Value Menus::set_app_menu(const std::string& key, const std::optional<Value>& args) {
  Held menu = node_arg(key, args, Kind::menu);
  if (auto window = args::optional_text_arg(key, args, "window"); window && *window != "main")
    throw Error(fmt::format("window \"{}\" not found", *window));
  Held previous;
  {
    std::lock_guard guard(mutex_);
    // The old menu is taken out in the same step as the new one goes in, so two commands at once
    // cannot both return the same predecessor.
    previous = std::exchange(app_menu_, menu);
  }
  draw_bar();
  if (!previous) return nullptr;
  // The page gets the replaced menu back as a handle and an id, and can set it again later.
  return Value::array({handle(previous), previous->id});
}

// Commands that need no existing node come first. The rest share the lookup of "rid" in the
// middle, so an unknown command with a bad "rid" fails there and not at the final error.
Value Menus::menu_command(const std::string& key, std::string_view command, const std::optional<Value>& args,
                          const ImageReader& read_image) {
  if (command == "new") {
    Kind kind = kind_arg(key, "kind", args::arg(key, args, "kind"));
    const Value& options = optional_arg(args, "options");
    if (!options.is_null() && !options.is_object())
      throw args::bad_arg(key, "options", fmt::format("invalid type: {}, expected a map", args::kind_name(options)));
    // Missing options are read as an empty object. That is enough for a menu, while other kinds
    // then fail on their missing "text" or "item".
    Held node =
        build(key, kind, options.is_null() ? Value::object() : options, optional_u32(key, args, "handler"), read_image);
    return Value::array({handle(node), node->id});
  }
  if (command == "create_default") {
    Held node;
    {
      // default_menu leaves the locking to its caller.
      std::lock_guard guard(mutex_);
      node = default_menu();
    }
    return Value::array({handle(node), node->id});
  }
  if (command == "set_as_app_menu" || command == "set_as_window_menu") return set_app_menu(key, args);
  if (command == "set_as_windows_menu_for_nsapp" || command == "set_as_help_menu_for_nsapp") {
    (void)node_arg(key, args, Kind::submenu);
    return nullptr;  // menus of the macOS application menu: nothing on Linux
  }

  Held node = node_arg(key, args, std::nullopt);
  const std::string_view kind = kind_name(node->kind);
  // Refuses a command that does not fit the kind, with a message such as "a Predefined has no
  // accelerator".
  auto need = [&](bool ok, std::string_view what) {
    if (!ok) throw Error(fmt::format("a {} has no {}", kind, what));
  };

  if (command == "append" || command == "prepend" || command == "insert") {
    need(holds_items(node->kind), "items");
    // Read before the lock, since an item given by its options is built here and build takes
    // mutex_.
    std::vector<Held> items = items_arg(key, args::arg(key, args, "items"), read_image);
    std::optional<std::uint32_t> position;
    if (command == "insert") position = u32_of(key, "position", args::arg(key, args, "position"));
    {
      std::lock_guard guard(mutex_);
      // All children are checked before the first goes in, so a refused one leaves the list as it
      // was.
      for (const auto& child : items) check_insertable(*node, *child);
      // With three items, append and an insert at 3 both add at the end, an insert at 0 equals
      // prepend, and an insert at 4 throws. Several new items keep their order.
      size_t at = command == "prepend" ? 0 : command == "append" ? node->items.size() : *position;
      if (at > node->items.size())
        throw Error(fmt::format("position {} is past the end of the {} items of the {}", at, node->items.size(),
                                kind == "Menu" ? "menu" : "submenu"));
      node->items.insert(node->items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
    }
    redraw(node.get());
    return nullptr;
  }
  if (command == "remove") {
    need(holds_items(node->kind), "items");
    Held item = item_arg(key, "item", args::arg(key, args, "item"), read_image);
    {
      std::lock_guard guard(mutex_);
      // Compares the nodes themselves, not their ids, and removes the first place only if the same
      // node is listed more than once.
      auto it = std::find(node->items.begin(), node->items.end(), item);
      if (it == node->items.end()) throw Error(fmt::format("the item `{}` is not in this {}", item->id, kind));
      node->items.erase(it);
    }
    // The parent is passed, because the removed item is no longer found in any view and a redraw
    // for it would draw nothing here.
    redraw(node.get());
    return nullptr;
  }
  if (command == "remove_at") {
    need(holds_items(node->kind), "items");
    std::uint32_t position = u32_of(key, "position", args::arg(key, args, "position"));
    Held removed;
    {
      std::lock_guard guard(mutex_);
      // A position past the end is answered with null, not an error, and nothing is redrawn. With
      // three items the last valid position is 2.
      if (position >= node->items.size()) return nullptr;
      removed = node->items[position];
      node->items.erase(node->items.begin() + position);
    }
    redraw(node.get());
    return described(resources_.add_held(removed), *removed);
  }
  if (command == "items") {
    need(holds_items(node->kind), "items");
    // A copy of the list, so that registering the handles happens without mutex_.
    std::vector<Held> items;
    {
      std::lock_guard guard(mutex_);
      items = node->items;
    }
    Value out = Value::array();
    for (const auto& item : items) out.push_back(described(resources_.add_held(item), *item));
    return out;
  }
  if (command == "get") {
    need(holds_items(node->kind), "items");
    std::string id = args::text_arg(key, args, "id");
    Held found;
    {
      std::lock_guard guard(mutex_);
      // Looks at direct children only, not inside submenus, and the first of several equal ids
      // wins.
      for (const auto& item : node->items)
        if (item->id == id && !found) found = item;
    }
    if (!found) return nullptr;
    return described(resources_.add_held(found), *found);
  }
  if (command == "popup") {
    need(holds_items(node->kind), "items");
    if (auto window = args::optional_text_arg(key, args, "window"); window && *window != "main")
      throw Error(fmt::format("window \"{}\" not found", *window));
    const Value& at = optional_arg(args, "at");
    // where tells the shell how to read x and y: 0 means no position was given, 1 a logical one, 2
    // a physical one.
    int x = 0, y = 0, where = 0;
    if (!at.is_null()) {
      // {"Logical": {x, y}} or {"Physical": {x, y}}.
      const Value* point = nullptr;
      where = at.is_object() && at.contains("Physical") ? 2 : 1;
      if (at.is_object() && at.size() == 1 && (at.contains("Logical") || at.contains("Physical"))) point = &*at.begin();
      if (!point || !point->is_object() || !member(*point, "x").is_number() || !member(*point, "y").is_number())
        throw args::bad_arg(key, "at", "expected {\"Logical\": {x, y}} or {\"Physical\": {x, y}}");
      // Fractions are cut off toward zero: {"Logical": {"x": 12.7, "y": 40}} gives where 1, x 12
      // and y 40.
      x = static_cast<int>(member(*point, "x").get<double>());
      y = static_cast<int>(member(*point, "y").get<double>());
    }
    // Must live until popup_menu returns, since the items passed to it point in here.
    Flat flat;
    std::pair<const TrMenuItem*, size_t> shown;
    {
      std::lock_guard guard(mutex_);
      shown = flat.add(*node);
    }
    char err[512] = {0};
    if (shell_->popup_menu(shown.first, shown.second, where, x, y, err, sizeof(err)) != 0)
      throw Error("couldn't pop up the menu", {err});
    return nullptr;
  }

  if (command == "text") {
    need(has_text(node->kind), "text");
    // Held until the result has been built from the text, so a set_text at the same moment cannot
    // tear it.
    std::lock_guard guard(mutex_);
    return node->text;
  }
  if (command == "set_text") {
    need(has_text(node->kind), "text");
    std::string text = args::text_arg(key, args, "text");
    {
      std::lock_guard guard(mutex_);
      node->text = std::move(text);
      // From now on a predefined item sends this text instead of leaving its label out.
      node->toolkit_label = false;
    }
    redraw(node.get());
    return nullptr;
  }
  if (command == "is_enabled") {
    need(can_disable(node->kind), "enabled state");
    std::lock_guard guard(mutex_);
    return node->enabled;
  }
  if (command == "set_enabled") {
    need(can_disable(node->kind), "enabled state");
    bool enabled = args::flag_arg(key, args, "enabled");
    {
      std::lock_guard guard(mutex_);
      node->enabled = enabled;
    }
    redraw(node.get());
    return nullptr;
  }
  if (command == "set_accelerator") {
    need(has_accelerator(node->kind), "accelerator");
    // An empty or absent value removes the shortcut; a bad one throws before the node is touched.
    std::string accelerator = accelerator_of(args::optional_text_arg(key, args, "accelerator"));
    {
      std::lock_guard guard(mutex_);
      node->accelerator = std::move(accelerator);
    }
    redraw(node.get());
    return nullptr;
  }
  if (command == "is_checked" || command == "set_checked") {
    need(node->kind == Kind::check, "check mark");
    if (command == "is_checked") {
      std::lock_guard guard(mutex_);
      return node->checked;
    }
    bool checked = args::flag_arg(key, args, "checked");
    {
      std::lock_guard guard(mutex_);
      // Sets the mark without calling the item's handler; only a choice in on_chosen does that.
      node->checked = checked;
    }
    redraw(node.get());
    return nullptr;
  }
  if (command == "set_icon") {
    need(node->kind == Kind::icon, "icon");
    const Value& v = optional_arg(args, "icon");
    // Null takes the icon away. The image is read before the lock, so a failure leaves the old one
    // in place.
    std::shared_ptr<const images::Image> icon = v.is_null() ? nullptr : read_image("icon", v);
    {
      std::lock_guard guard(mutex_);
      node->icon = std::move(icon);
    }
    redraw(node.get());
    return nullptr;
  }
  throw Error(fmt::format("the {} command is not part of this build yet", key));
}

// A handle can outlive its tray, because the resource table is separate from trays_. The removed
// flag turns such a handle into a clear error.
std::shared_ptr<Tray> Menus::tray_arg(const std::string& key, const std::optional<Value>& args) {
  std::uint32_t rid = u32_of(key, "rid", args::arg(key, args, "rid"));
  auto tray = resources_.held<Tray>(rid);
  if (!tray) throw Error(fmt::format("the resource {} is not a tray", rid));
  std::lock_guard guard(mutex_);
  if (tray->removed) throw Error(fmt::format("the tray `{}` has been removed", tray->id));
  return tray;
}

Value Menus::tray_command(const std::string& key, std::string_view command, const std::optional<Value>& args,
                          const ImageReader& read_image) {
  if (command == "new") {
    const Value& options = args::arg(key, args, "options");
    if (!options.is_object())
      throw args::bad_arg(key, "options", fmt::format("invalid type: {}, expected a map", args::kind_name(options)));
    auto tray = std::make_shared<Tray>();
    auto id = option_text(key, "options", options, "id");
    if (const Value& m = member(options, "menu"); !m.is_null()) {
      // Either a node that exists or the options of a new one. Options without "items" describe
      // some other kind of item and are refused by the next test.
      tray->menu = item_arg(key, "options", m, read_image);
      if (!holds_items(tray->menu->kind)) throw Error("a tray's menu is a menu or a submenu");
    }
    if (const Value& v = member(options, "icon"); !v.is_null()) tray->icon = read_image("options", v);
    tray->tooltip = option_text(key, "options", options, "tooltip");
    tray->title = option_text(key, "options", options, "title");
    tray->icon_dir = option_text(key, "options", options, "tempDirPath");
    // How the icon looks on macOS and which click opens the menu are the panel's here.
    (void)option_flag(key, "options", options, "iconAsTemplate", false);
    (void)option_flag(key, "options", options, "menuOnLeftClick", true);
    (void)option_flag(key, "options", options, "showMenuOnLeftClick", true);
    tray->handler = optional_u32(key, args, "handler");
    {
      std::lock_guard guard(mutex_);
      // Without an id from the page the next number is used: after "tray-3" comes "tray-4". The
      // number is used up even if the id turns out to be taken.
      tray->id = id ? *id : fmt::format("tray-{}", ++last_tray_);
      if (trays_.contains(tray->id)) throw Error(fmt::format("a tray with the id `{}` is already there", tray->id));
      trays_[tray->id] = tray;
    }
    // The tray is entered first because draw_tray looks it up by id. If the shell refuses it, the
    // entry is taken out again, so the id is free for another try.
    try {
      draw_tray(tray->id);
    } catch (const std::exception& e) {
      std::lock_guard guard(mutex_);
      trays_.erase(tray->id);
      throw Error(fmt::format("couldn't show the tray `{}`", tray->id), {Error::from(e).chain()});
    }
    return Value::array({resources_.add_held(tray), tray->id});
  }
  if (command == "get_by_id") {
    std::string id = args::text_arg(key, args, "id");
    std::shared_ptr<Tray> tray;
    {
      std::lock_guard guard(mutex_);
      if (auto it = trays_.find(id); it != trays_.end()) tray = it->second;
    }
    if (!tray) return nullptr;
    return resources_.add_held(tray);
  }
  if (command == "remove_by_id") {
    std::string id = args::text_arg(key, args, "id");
    std::uint64_t generation = 0;
    {
      std::lock_guard guard(mutex_);
      auto it = trays_.find(id);
      if (it == trays_.end()) throw Error(fmt::format("no tray has the id `{}`", id));
      // Marks the object as well as dropping the entry, so tray_arg rejects handles the page still
      // has.
      it->second->removed = true;
      trays_.erase(it);
      // Numbered under the lock that removes the entry: a drawing copied earlier carries a lower
      // number, even if its call reaches the shell after the removal.
      generation = ++generation_;
    }
    shell_->remove_tray(id.c_str(), generation);
    return nullptr;
  }

  // The commands below change one tray and fall through to a single drawing at the end. Each guard
  // ends with its branch, so mutex_ is free again when draw_tray takes it.
  std::shared_ptr<Tray> tray = tray_arg(key, args);
  if (command == "set_icon" || command == "set_icon_with_as_template") {
    const Value& v = optional_arg(args, "icon");
    std::shared_ptr<const images::Image> icon = v.is_null() ? nullptr : read_image("icon", v);
    if (command == "set_icon_with_as_template") (void)args::flag_arg(key, args, "asTemplate");
    std::lock_guard guard(mutex_);
    tray->icon = std::move(icon);
  } else if (command == "set_menu") {
    const Value& v = optional_arg(args, "menu");
    // Null detaches the menu; draw_tray then passes no items.
    Held menu = v.is_null() ? nullptr : item_arg(key, "menu", v, read_image);
    if (menu && !holds_items(menu->kind)) throw Error("a tray's menu is a menu or a submenu");
    std::lock_guard guard(mutex_);
    tray->menu = std::move(menu);
  } else if (command == "set_tooltip" || command == "set_title" || command == "set_temp_dir_path") {
    const char* name = command == "set_tooltip" ? "tooltip" : command == "set_title" ? "title" : "path";
    // An empty optional clears the field, and draw_tray then passes a null pointer for it.
    auto text = args::optional_text_arg(key, args, name);
    std::lock_guard guard(mutex_);
    (command == "set_tooltip" ? tray->tooltip : command == "set_title" ? tray->title : tray->icon_dir) = text;
  } else if (command == "set_visible") {
    bool visible = args::flag_arg(key, args, "visible");
    std::lock_guard guard(mutex_);
    tray->visible = visible;
  } else if (command == "set_icon_as_template" || command == "set_show_menu_on_left_click") {
    // macOS's template icons and the click that opens the menu: the panel decides here.
    (void)args::flag_arg(key, args, command == "set_icon_as_template" ? "asTemplate" : "onLeft");
    // Returns early because nothing was stored; the argument is still checked for its type.
    return nullptr;
  } else {
    throw Error(fmt::format("the {} command is not part of this build yet", key));
  }
  // If the tray was removed in the meantime, this finds no entry and the command still ends
  // normally.
  draw_tray(tray->id);
  return nullptr;
}

// Whatever service is not "tray" goes to the menu commands. The full key travels along for the
// error messages only; the choice is made by command.
Value Menus::run(const std::string& key, std::string_view service, std::string_view command,
                 const std::optional<Value>& args, const ImageReader& read_image) {
  if (service == "tray") return tray_command(key, command, args, read_image);
  return menu_command(key, command, args, read_image);
}

}  // namespace tr_desktop_lib::page_menus
