// SPDX-License-Identifier: MIT
#include "answer.hpp"

#include <quorvel.h>
#include <unistd.h>

#include "core.hpp"
#include "dimm.hpp"
#include "kind.hpp"
#include "loader.hpp"
#include "text.hpp"

namespace qcli {

namespace {

constexpr char k_table_path[] = QUORVEL_DMI_TABLE_PATH;
constexpr char k_cannot_open[] = QUORVEL_ERR_CANNOT_OPEN;
constexpr char k_no_table[] = QUORVEL_REASON_NO_TABLE;

// A decoded field holds text made fit for a JSON string: a quote or a
// backslash comes escaped. The command shows the text itself.
std::string unescaped(const char* field)
{
    std::string out;
    for (const char* p = field; *p != '\0'; ++p) {
        if (*p == '\\' && p[1] != '\0')
            ++p;
        out += *p;
    }
    return out;
}

slot slot_of(const quorvel::dimm_info& d, const quorvel::dimm_extra& x, size_t index)
{
    slot s;
    s.index = index;
    s.name = unescaped(d.slot);
    s.bank = unescaped(x.bank);
    s.size_mb = d.size_mb;
    s.fitted = d.size_mb > 0;
    s.size_unknown = d.size_unknown;
    // The library's line carries a module's details only for a fitted one.
    if (!s.fitted)
        return s;
    s.type = d.type;
    s.form_factor = d.form_factor;
    s.manufacturer = unescaped(d.manufacturer);
    s.part_number = unescaped(d.part_number);
    s.serial = unescaped(d.serial);
    s.speed_mts = d.speed_mts;
    s.configured_speed_mts = d.configured_speed_mts;
    s.voltage_mv = d.voltage_mv;
    s.total_width_bits = x.total_width;
    s.data_width_bits = x.data_width;
    s.type_detail = type_detail_text(x.type_detail);
    s.rank = x.rank;
    s.asset_tag = unescaped(x.asset_tag);
    if (x.has_technology) {
        s.technology = technology_text(x.technology);
        s.operating_modes = operating_modes_text(x.operating_modes);
        s.maker_id = maker_id_text(x.module_maker_id);
        s.product_id = product_id_text(x.module_product_id);
    }
    return s;
}

// The kernel keeps a DIMM's label in 31 bytes (EDAC_MC_LABEL_LEN): the
// firmware-first driver cuts what it writes there, and refuses a longer
// one from an operator.
constexpr size_t k_edac_label_max = 31;

// Whether a label (trimmed) says `text`, whole or as the kernel cut it.
bool label_says(const std::string& label, const std::string& text)
{
    return label == text || (text.size() > k_edac_label_max && label == trimmed(text.substr(0, k_edac_label_max)));
}

// Whether the label names the slot: its name, or its bank and name.
bool label_names(const std::string& label, const slot& s)
{
    if (s.name.empty())
        return false;
    if (label_says(label, s.name))
        return true;
    if (s.bank.empty())
        return false;
    for (const char* sep : {" ", "/", " / ", "_"})
        if (label_says(label, s.bank + sep + s.name))
            return true;
    return false;
}

// The numbers of a place, in order: "CPU_SrcID#1_MC#0_Chan#2_DIMM#0"
// gives 1 0 2 0 from the numbers after each '#', and a bank locator such
// as "P1_Node0_Channel2_Dimm0" gives 1 0 2 0 from its runs of digits.
std::vector<int64_t> numbers_in(const std::string& s, bool after_hash)
{
    std::vector<int64_t> out;
    for (size_t i = 0; i < s.size();) {
        const bool digit = s[i] >= '0' && s[i] <= '9';
        if (!digit || (after_hash && (i == 0 || s[i - 1] != '#'))) {
            ++i;
            continue;
        }
        int64_t n = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            n = n < 100000000 ? n * 10 + (s[i] - '0') : n;
        out.push_back(n);
    }
    return out;
}

// Intel's drivers name each DIMM by socket, controller, channel and slot
// in their own label. Where those numbers equal the numbers of exactly one
// fitted slot's bank locator, for every such DIMM of the machine and never
// two DIMMs on one slot, the firmware and the driver count the same way;
// one DIMM that fits nowhere means they do not, and nothing is joined.
std::vector<int> joined_by_location(const edac_state& e, const std::vector<slot>& slots)
{
    std::vector<int> at(e.entries.size(), -1);
    std::vector<std::vector<int64_t>> banks;
    banks.reserve(slots.size());
    for (const slot& s : slots)
        banks.push_back(numbers_in(s.bank, false));
    std::vector<bool> taken(slots.size(), false);
    bool any = false;
    for (size_t k = 0; k < e.entries.size(); ++k) {
        const edac_entry& x = e.entries[k];
        if (x.by_rank || x.label.find("SrcID#") == std::string::npos)
            continue;
        const std::vector<int64_t> place = numbers_in(x.label, true);
        int found = -1;
        for (size_t i = 0; i < slots.size(); ++i) {
            if (banks[i] != place)
                continue;
            if (found >= 0)
                return std::vector<int>(e.entries.size(), -1);  // two slots with one place
            found = static_cast<int>(i);
        }
        if (found < 0 || !slots[static_cast<size_t>(found)].fitted || taken[static_cast<size_t>(found)])
            return std::vector<int>(e.entries.size(), -1);
        taken[static_cast<size_t>(found)] = true;
        at[k] = found;
        any = true;
    }
    return any ? at : std::vector<int>(e.entries.size(), -1);
}

// The UUID many boards carry in place of their own (their maker never set
// it), 03000200-0400-0500-0006-000700080009, in table order as SMBIOS 2.6
// and later lay it out and as earlier versions do: it names no one machine.
constexpr const char* k_placeholder_uuids[] = {"00020003000400050006000700080009", "03000200040005000006000700080009"};

// The System Information structure's UUID, as hex digits in table order.
// All zeros or all FF is the firmware's placeholder for none.
std::string system_uuid_of(const quorvel::smbios_struct& s)
{
    constexpr unsigned k_uuid_at = 0x08;
    constexpr unsigned k_uuid_size = 16;
    if (s.length < k_uuid_at + k_uuid_size)
        return "";
    std::string hex;
    bool zeros = true;
    bool ones = true;
    for (unsigned i = 0; i < k_uuid_size; ++i) {
        if (s.data + k_uuid_at + i >= s.end)
            return "";
        const uint8_t b = quorvel::read_u8(s, k_uuid_at + i);
        zeros = zeros && b == 0;
        ones = ones && b == 0xFF;
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 0xF];
    }
    for (const char* placeholder : k_placeholder_uuids)
        if (hex == placeholder)
            return "";
    return zeros || ones ? "" : hex;
}

// The serial number string at `offset` of a structure, trimmed.
std::string serial_of(const quorvel::smbios_struct& s, unsigned offset)
{
    const quorvel::tbl_text t = quorvel::tbl_string(s, quorvel::read_u8(s, offset));
    return trimmed(std::string(t.ptr, t.len));
}

// What names the machine in the table: the first System Information
// structure's UUID and serial number, and the first baseboard's serial.
void machine_names(const quorvel::tbl_view& t, memory_report& out)
{
    constexpr uint8_t k_type_system = 1;
    constexpr uint8_t k_type_board = 2;
    constexpr unsigned k_serial_at = 0x07;
    bool system = false;
    bool board = false;
    quorvel::tbl_cursor c = quorvel::tbl_begin(t);
    quorvel::smbios_struct s;
    while (quorvel::tbl_next(c, s) && !(system && board)) {
        if (s.type == k_type_system && !system) {
            system = true;
            out.system_uuid = system_uuid_of(s);
            out.system_serial = serial_of(s, k_serial_at);
        } else if (s.type == k_type_board && !board) {
            board = true;
            out.board_serial = serial_of(s, k_serial_at);
        }
    }
}

}  // namespace

std::string reason_for(const std::string& library_error, bool table_exists)
{
    if (library_error == k_cannot_open && !table_exists)
        return k_no_table;
    return library_error;
}

std::string reason_hint(const std::string& reason, bool table_readable)
{
    if (reason == k_no_table)
        return std::string("this machine has no ") + k_table_path + ": a virtual machine or a container?";
    if (reason == k_cannot_open && !table_readable)
        return "only root may read the firmware table: run quorvel as root";
    return "";
}

std::string reason_here(const std::string& library_error)
{
    return reason_for(library_error, access(k_table_path, F_OK) == 0);
}

std::string hint_here(const std::string& reason)
{
    return reason_hint(reason, access(k_table_path, R_OK) == 0);
}

void read_memory(memory_report& out)
{
    out = memory_report{};
    out.total_mb = quorvel::total_mb();
    if (!quorvel::load_smbios()) {
        out.reason = reason_here(quorvel::g_err);
        return;
    }
    const quorvel::tbl_view t = quorvel::loaded_table();
    const int32_t devices = quorvel::count_devices(t);
    std::vector<quorvel::dimm_info> found(static_cast<size_t>(devices));
    std::vector<quorvel::dimm_extra> extra(static_cast<size_t>(devices));
    const quorvel::table_survey survey = quorvel::decode_devices(t, found.data(), devices, extra.data());
    // Damage before the first memory device leaves nothing to tell.
    if (survey.damaged && survey.devices == 0) {
        out.reason = k_damaged_table;
        return;
    }
    out.slots.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i)
        out.slots.push_back(slot_of(found[i], extra[i], i));
    out.modules = survey.populated;
    out.size_unknown = survey.size_unknown;
    out.cover = survey.damaged ? coverage::damaged : coverage::whole;
    machine_names(t, out);
}

report_line library_line()
{
    report_line r;
    int32_t listed = 0;
    r.json = quorvel::report_line(&listed);
    r.listed = listed;
    r.error = quorvel::g_err;
    if (r.error.empty()) {
        const quorvel::tbl_view t = quorvel::loaded_table();
        const quorvel::table_survey survey = quorvel::decode_devices(t, nullptr, 0);
        r.devices = survey.devices;
        r.damaged = survey.damaged;
    }
    return r;
}

void join_errors(memory_report& r)
{
    const edac_state& e = r.edac;
    r.entry_slot.clear();
    r.entry_match.clear();
    for (slot& s : r.slots)
        s.errors = slot_errors{};
    const std::vector<int> by_location = joined_by_location(e, r.slots);
    for (size_t k = 0; k < e.entries.size(); ++k) {
        const edac_entry& x = e.entries[k];
        const std::string label = trimmed(x.label);
        int joined = -1;
        edac_match how = edac_match::none;
        // The firmware-first driver makes its DIMMs in the order of the
        // memory devices and labels each with the device's bank and name:
        // the order counts only where the label agrees.
        const bool firmware_first = e.controllers[x.controller].mc_name.find("ghes") != std::string::npos;
        if (firmware_first && !x.by_rank && x.number >= 0 && static_cast<size_t>(x.number) < r.slots.size()) {
            const slot& s = r.slots[static_cast<size_t>(x.number)];
            if (!label.empty() && label_says(label, trimmed(s.bank + " " + s.name))) {
                joined = static_cast<int>(x.number);
                how = edac_match::order;
            }
        }
        if (joined < 0 && !label.empty()) {
            joined = slot_named(r, label);
            how = joined >= 0 ? edac_match::label : how;
        }
        if (joined < 0 && by_location[k] >= 0) {
            joined = by_location[k];
            how = edac_match::location;
        }
        r.entry_slot.push_back(joined);
        r.entry_match.push_back(how);
        if (joined < 0)
            continue;
        slot_errors& se = r.slots[static_cast<size_t>(joined)].errors;
        // A slot joined by several kinds of evidence keeps the weakest.
        se.match = se.entries == 0 || how > se.match ? how : se.match;
        ++se.entries;
        if (x.counts_ce) {
            se.ce += x.ce >= 0 ? x.ce : 0;
            se.ce_known = se.ce_known && x.ce >= 0;
        }
        if (x.counts_ue) {
            se.ue += x.ue >= 0 ? x.ue : 0;
            se.ue_known = se.ue_known && x.ue >= 0;
        }
    }
}

int slot_named(const memory_report& r, const std::string& label)
{
    int found = -1;
    int matches = 0;
    for (size_t i = 0; i < r.slots.size(); ++i)
        if (label_names(label, r.slots[i])) {
            found = static_cast<int>(i);
            ++matches;
        }
    // A label that names two slots (a name the firmware repeats) tells
    // neither.
    return matches == 1 ? found : -1;
}

std::string place_of(const std::string& bank, const std::string& name)
{
    return bank.empty() ? name : bank + " / " + name;
}

std::string place_of(const slot& s)
{
    return place_of(s.bank, s.name);
}

const slot* slot_at(const memory_report& r, int64_t index)
{
    return index >= 0 && static_cast<size_t>(index) < r.slots.size() ? &r.slots[static_cast<size_t>(index)] : nullptr;
}

int64_t listed_fitted(const memory_report& r)
{
    int64_t n = 0;
    for (const slot& s : r.slots)
        n += s.fitted ? 1 : 0;
    return n;
}

int64_t fitted_mb(const memory_report& r)
{
    int64_t sum = 0;
    for (const slot& s : r.slots)
        if (s.fitted)
            sum += s.size_mb;
    return sum;
}

}  // namespace qcli
