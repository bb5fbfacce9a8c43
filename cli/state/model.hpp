// SPDX-License-Identifier: MIT
// The accepted inventory's records (--state DIR): the modules as they were
// when last accepted, the differences from them that stand until they are
// mended or accepted, and their one JSON form, shared by the state file,
// the log and --inventory. Growth (a module added, a bigger one in a slot)
// is accepted on its own; loss, replacement, a move and a slower clock are
// not.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "answer.hpp"
#include "state/errors.hpp"

namespace qcli {

// A module as it was accepted, in the slot it was accepted in.
struct accepted_module {
    int64_t index = 0;
    std::string slot, bank, manufacturer, part_number, serial;
    int64_t size_mb = 0, configured_speed_mts = 0;
};

enum class change_kind {
    missing,   // the module is gone from its slot, and not seen elsewhere
    replaced,  // another module in the slot: another part, or another serial
    moved,     // the same module (a serial of its own) in another slot
    slowed,    // the same module, clocked below its accepted speed
};
const char* change_name(change_kind k);

// The module in a slot, as it would be accepted.
accepted_module module_of(const slot& x);

// What the slot of a missing module holds now.
enum class slot_now {
    empty,     // it reads empty
    fitted,    // it holds a module moved in from another slot
    unlisted,  // the firmware no longer lists it
};
const char* now_name(slot_now n);

// One standing difference: `at` is the slot it concerns now (for a move,
// where the module is now), `slot` and `bank` its place as the firmware
// names it now (as accepted where the firmware no longer lists it), `was`
// what was accepted.
struct difference {
    change_kind kind = change_kind::missing;
    int64_t at = 0;
    std::string slot, bank;
    accepted_module was;
    slot_now now = slot_now::empty;  // for a missing module
    int64_t since = 0;               // Unix time it was first seen; 0 where not known
    // For a replaced module: the module in the slot now, as last logged
    // (a second replacement is logged again); empty where not known.
    accepted_module is{};
};

// The same difference: the same kind, the same place and the same module.
std::string key_of(const difference& d);

// Which machine a state belongs to: its systemd machine ID, the firmware's
// system UUID, and the system's and baseboard's serial numbers, each empty
// where the machine has none (or a placeholder).
struct machine_identity {
    std::string machine_id, system_uuid, system_serial, board_serial;
};

// Everything the state file holds.
struct machine_state {
    int64_t accepted_at = 0;
    // An operator accepted the whole machine since the state began, not
    // only its first run (false where a state does not say: not proven).
    bool by_operator = false;
    int64_t unused_mb = -1;                    // the modules' memory the kernel did not count when accepted
    std::map<int64_t, accepted_module> slots;  // by index
    std::vector<difference> open;              // the differences logged as seen
    int64_t open_unseen = 0;
    machine_identity machine;
    error_memory errors;  // the memory errors counted across resets
};

using ojson = nlohmann::ordered_json;

ojson module_json(const accepted_module& m);
ojson machine_json(const machine_identity& m);
// A difference as JSON: its change and place, and the accepted module.
ojson difference_json(const difference& d);
// The state file's text, and back: false, with what is wrong, where the
// text is no state of this format.
std::string state_text(const machine_state& s);
bool parse_state(const std::string& text, machine_state& s, std::string& wrong);

// Typed reads of a JSON object's members: false where the member is
// missing or of another kind. They never throw.
bool text_of(const ojson& o, const char* key, std::string& out);
bool number_of(const ojson& o, const char* key, int64_t& out);
bool module_from(const ojson& o, accepted_module& m);

}  // namespace qcli
