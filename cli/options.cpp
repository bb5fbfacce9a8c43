// SPDX-License-Identifier: MIT
#include "options.hpp"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text.hpp"

namespace qcli {

namespace {

// Turns the command line into an options struct, or into the text of the first error found.
// parse_options takes options from getopt_long one by one, finds each in the k_effects table, lets
// its take function store the argument and notes it in a list. Only when all are read does
// settle_form pick the one output form and refuse options that conflict with it or do nothing for
// it, so the order of the options does not matter there. Settings that depend on the form are
// filled in last.
enum : int {
    // Starts above every character code, so a long option without a letter can never be mistaken
    // for a short one; name_of relies on this limit. The names that follow count up from it.
    opt_prometheus = 256,
    opt_serials,
    opt_write,
    opt_output_all,
    opt_summary,
    opt_redact,
    opt_fitted,
    opt_redact_table,
    opt_errors,
    opt_inventory,
    opt_state,
    opt_accept,
    opt_changes,
    opt_ras_db,
    opt_replay,
    opt_predict_threshold,
    opt_tracing
};

// The forms an option has an effect on.
enum : unsigned {
    // One bit for each form, placed by the form's own number: number 3 would give the value 8. An
    // option's mask can then list several forms, and one AND tells whether the chosen form is
    // among them.
    f_aligned = 1U << static_cast<unsigned>(form::aligned),
    f_raw = 1U << static_cast<unsigned>(form::raw),
    f_pairs = 1U << static_cast<unsigned>(form::pairs),
    f_summary = 1U << static_cast<unsigned>(form::summary_only),
    f_json = 1U << static_cast<unsigned>(form::json),
    f_prometheus = 1U << static_cast<unsigned>(form::prometheus),
    f_redact_table = 1U << static_cast<unsigned>(form::redact_table),
    f_errors = 1U << static_cast<unsigned>(form::errors),
    f_inventory = 1U << static_cast<unsigned>(form::inventory),
    f_accept = 1U << static_cast<unsigned>(form::accept),
    f_changes = 1U << static_cast<unsigned>(form::changes),
    f_tracing = 1U << static_cast<unsigned>(form::tracing),
    f_tables = f_aligned | f_raw | f_pairs,
    // Every form that writes an output (--tracing writes none).
    f_all =
        f_tables | f_summary | f_json | f_prometheus | f_redact_table | f_errors | f_inventory | f_accept | f_changes,
};

// With a null flag getopt_long returns the last field, which is the key into k_effects, so a new
// option needs a row in both tables. An optional argument must be attached: in "--summary only"
// the second word is a stray argument. The row of nulls ends the table for getopt_long and for the
// loops here.
const option k_long[] = {
    {"json", no_argument, nullptr, 'J'},
    {"prometheus", no_argument, nullptr, opt_prometheus},
    {"serials", no_argument, nullptr, opt_serials},
    {"write", required_argument, nullptr, opt_write},
    {"output", required_argument, nullptr, 'o'},
    {"output-all", no_argument, nullptr, opt_output_all},
    {"noheadings", no_argument, nullptr, 'n'},
    {"raw", no_argument, nullptr, 'r'},
    {"pairs", no_argument, nullptr, 'P'},
    {"bytes", no_argument, nullptr, 'b'},
    {"summary", optional_argument, nullptr, opt_summary},
    {"fitted", no_argument, nullptr, opt_fitted},
    {"redact", no_argument, nullptr, opt_redact},
    {"redact-table", required_argument, nullptr, opt_redact_table},
    {"errors", no_argument, nullptr, opt_errors},
    {"inventory", no_argument, nullptr, opt_inventory},
    {"state", required_argument, nullptr, opt_state},
    {"accept", optional_argument, nullptr, opt_accept},
    {"changes", no_argument, nullptr, opt_changes},
    {"ras-db", required_argument, nullptr, opt_ras_db},
    {"replay", no_argument, nullptr, opt_replay},
    {"predict-threshold", required_argument, nullptr, opt_predict_threshold},
    {"tracing", no_argument, nullptr, opt_tracing},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
// The leading colon makes getopt return ':' for a missing argument and '?' for other errors, a
// difference that bad_option needs. The colon after o says that -o takes an argument.
constexpr char k_short[] = ":Jo:nrPbhV";

// What an option's argument (or its presence) sets; false, with `error`,
// where the argument is no good.
using take_fn = bool (*)(options& o, const char* arg, std::string& error);

// For options whose whole effect is the form they choose: settle_form gets that from the table.
bool take_nothing(options&, const char*, std::string&)
{
    return true;
}

// A file or folder name, which may not be empty.
template <std::string options::*field>
bool take_name(options& o, const char* arg, std::string& error, const char* what)
{
    // An argument can be empty, as in "--state=". It is refused because an empty field stands for
    // an option not given.
    if (*arg == '\0') {
        error = what;
        return false;
    }
    o.*field = arg;
    return true;
}

bool take_accept(options& o, const char* arg, std::string& error)
{
    // Without an index the option concerns the whole machine, and accept_index keeps its default.
    if (arg == nullptr)
        return true;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an older error would otherwise be
    // taken for this one.
    errno = 0;
    const long long n = std::strtoll(arg, &end, 10);
    // strtoll itself lets blanks and a sign pass, so the first character must be a digit: " 3",
    // "+3", "-1" and an empty argument are refused. The test of `end` refuses "3x", and errno a
    // number too large for long long.
    if (*arg < '0' || *arg > '9' || *end != '\0' || errno != 0 || n > INT32_MAX) {
        error = "--accept takes a slot's index: " + terminal_safe(arg);
        return false;
    }
    o.accept_index = n;
    return true;
}

bool take_threshold(options& o, const char* arg, std::string& error)
{
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(arg, &end, 10);
    // The same strict reading as for a slot's index, with a range of 1 to 1000000: "0" is refused
    // and "1000000" is still taken.
    if (*arg < '0' || *arg > '9' || *end != '\0' || errno != 0 || n < 1 || n > 1000000) {
        error = "--predict-threshold takes the points at which a module is predicted to fail (1 or more): " +
                terminal_safe(arg);
        return false;
    }
    o.predict_threshold = n;
    return true;
}

bool take_write(options& o, const char* arg, std::string& error)
{
    if (*arg == '\0') {
        error = "--write needs a file name";
        return false;
    }
    // "-" is standard output, as for most tools; "./-" names a file.
    o.write_to = std::strcmp(arg, "-") == 0 ? "" : arg;
    // Kept apart from the name, because "-" leaves write_to empty just as if the option were
    // absent. The check for --redact-table needs to know that an output was named at all.
    o.write_given = true;
    return true;
}

bool take_columns(options& o, const char* arg, std::string& error)
{
    std::string bad;
    // Stays true only while each list so far began with '+'. A single list without it makes it
    // false for good, whatever follows.
    o.listing.default_set = o.listing.default_set && arg[0] == '+';
    // Works on the columns already there, which are the defaults or what earlier options left.
    if (parse_columns(arg, o.listing.columns, bad))
        return true;
    error = "unknown column: " + terminal_safe(bad);
    return false;
}

bool take_summary(options& o, const char* arg, std::string& error)
{
    constexpr const char* k_names[] = {"always", "never", "only"};
    constexpr summary_when k_whens[] = {summary_when::always, summary_when::never, summary_when::only};
    // A bare --summary has no argument and matches the first name, so it means always and returns
    // on the first pass. The error below is thus reached only with an argument. The two arrays
    // must keep the same order.
    for (size_t i = 0; i < 3; ++i)
        if (arg == nullptr ? i == 0 : std::strcmp(arg, k_names[i]) == 0) {
            o.listing.summary = k_whens[i];
            return true;
        }
    error = "unsupported --summary argument: " + terminal_safe(arg);
    return false;
}

// What each option does: it chooses the form, or shapes the forms in its
// mask; and what its argument sets.
struct effect {
    int val;
    bool chooses;
    // Counts only where `chooses` is true; in the other rows it is a filler. The mask in turn is
    // looked at only for options that do not choose.
    form chosen;
    unsigned mask;
    const char* goes_with;  // said when the option cannot change the table
    take_fn take;
};
// Several of the functions return the assignment itself: it sets the flag and, being true, also
// reports success.
const effect k_effects[] = {
    {'h', true, form::aligned, f_all, nullptr, [](options& o, const char*, std::string&) { return o.help = true; }},
    {'V', true, form::aligned, f_all, nullptr, [](options& o, const char*, std::string&) { return o.version = true; }},
    {'J', true, form::json, 0, nullptr, take_nothing},
    {opt_prometheus, true, form::prometheus, 0, nullptr, take_nothing},
    {'r', true, form::raw, 0, nullptr, take_nothing},
    {'P', true, form::pairs, 0, nullptr, take_nothing},
    {'o', false, form::aligned, f_tables, nullptr, take_columns},
    {opt_output_all, false, form::aligned, f_tables, nullptr,
     [](options& o, const char*, std::string&) {
         // Replaces what earlier options chose, while a later -o starts from this full set.
         o.listing.columns = all_columns();
         o.listing.default_set = false;
         return true;
     }},
    {'n', false, form::aligned, f_aligned | f_raw | f_errors, nullptr,
     [](options& o, const char*, std::string&) {
         o.listing.headings = false;
         return true;
     }},
    {'b', false, form::aligned, f_tables | f_summary, nullptr,
     [](options& o, const char*, std::string&) { return o.listing.bytes = true; }},
    {opt_summary, false, form::aligned, f_tables, nullptr, take_summary},
    {opt_serials, false, form::aligned, f_prometheus, "--prometheus",
     [](options& o, const char*, std::string&) { return o.serials = true; }},
    {opt_fitted, false, form::aligned, f_tables | f_summary | f_json | f_inventory, nullptr,
     [](options& o, const char*, std::string&) { return o.listing.fitted_only = true; }},
    {opt_redact, false, form::aligned, f_tables | f_json | f_inventory, nullptr,
     [](options& o, const char*, std::string&) { return o.redact = true; }},
    {opt_redact_table, true, form::redact_table, 0, nullptr,
     [](options& o, const char* arg, std::string& e) {
         return take_name<&options::redact_table>(o, arg, e, "--redact-table needs a file name");
     }},
    {opt_errors, true, form::errors, 0, nullptr, take_nothing},
    {opt_inventory, true, form::inventory, 0, nullptr, take_nothing},
    {opt_accept, true, form::accept, 0, nullptr, take_accept},
    {opt_changes, true, form::changes, 0, nullptr, take_nothing},
    {opt_tracing, true, form::tracing, 0, nullptr, take_nothing},
    {opt_state, false, form::aligned,
     f_aligned | f_summary | f_prometheus | f_inventory | f_accept | f_changes | f_errors, "--prometheus",
     [](options& o, const char* arg, std::string& e) {
         return take_name<&options::state_dir>(o, arg, e, "--state needs a folder");
     }},
    {opt_write, false, form::aligned, f_all, nullptr, take_write},
    {opt_ras_db, false, form::aligned, f_errors | f_inventory | f_prometheus | f_tracing, "--errors",
     [](options& o, const char* arg, std::string& e) {
         return take_name<&options::ras_db>(o, arg, e, "--ras-db needs a file name");
     }},
    {opt_replay, false, form::aligned, f_errors, "--errors",
     [](options& o, const char*, std::string&) { return o.replay = true; }},
    {opt_predict_threshold, false, form::aligned, f_errors | f_inventory | f_prometheus, "--errors", take_threshold},
};

const effect* effect_of(int val)
{
    for (const effect& e : k_effects)
        if (e.val == val)
            return &e;
    return nullptr;
}

// An option as it was met on the command line. `what` points into the constant table and so stays
// valid; `chosen` is a copy because settle_form changes it for --summary=only.
struct given {
    std::string text;  // as the help names it: "-n" or "--summary=only"
    const effect* what;
    form chosen;
};

// "--name" of a long option's value, or "-c" of a short one.
std::string name_of(int val, bool as_long)
{
    // An option with both names is reported the way it was written: 'J' gives "--json" when it
    // came as a long option and "-J" otherwise. Values from 256 up have no letter and always take
    // the long name.
    if (as_long || val >= 256)
        for (const option* o = k_long; o->name != nullptr; ++o)
            if (o->val == val)
                return std::string("--") + o->name;
    return std::string("-") + static_cast<char>(val);
}

// The option the user wrote in `arg` ("--out=x" gives "--out") and the
// long options it abbreviates.
std::vector<std::string> candidates(const std::string& written)
{
    std::vector<std::string> found;
    const std::string name = written.substr(2);
    for (const option* o = k_long; o->name != nullptr; ++o) {
        // A full name wins over longer ones that begin with it: "--redact" is itself, though
        // "--redact-table" starts the same way. "--re" gives three candidates: redact,
        // redact-table and replay.
        if (name == o->name)
            return {std::string("--") + o->name};
        if (std::strncmp(o->name, name.c_str(), name.size()) == 0)
            found.push_back(std::string("--") + o->name);
    }
    return found;
}

// What getopt's '?' or ':' means, with the option as the user wrote it in
// `current` (a short option stands in a cluster, so optopt names it).
std::string bad_option(int c, const std::string& current)
{
    const bool long_form = current.rfind("--", 0) == 0;
    // Cuts off the value, so "--out=x" is looked up and reported as "--out".
    const std::string written = long_form ? current.substr(0, current.find('=')) : "";
    if (c == ':')
        return "option requires an argument: " + (long_form ? written : name_of(optopt, false));
    // For a long option getopt_long leaves its value in optopt when it was given an argument it
    // does not take, and 0 when the name is unknown or ambiguous. This order of tests tells the
    // cases apart.
    if (optopt != 0 && long_form)
        return "option takes no argument: " + terminal_safe(current);
    if (optopt != 0)
        return "unknown option: -" + terminal_safe(std::string(1, static_cast<char>(optopt)));
    const std::vector<std::string> found = candidates(written);
    // Ambiguous takes two names or more; otherwise the name is simply unknown.
    if (found.size() <= 1)
        return "unknown option: " + terminal_safe(written);
    std::string text = "ambiguous option: " + terminal_safe(written) + " (could be";
    for (size_t i = 0; i < found.size(); ++i)
        text += (i != 0 ? ", " : " ") + found[i];
    return text + ")";
}

std::string form_name(form f, const std::vector<given>& choices)
{
    for (const given& g : choices)
        if (g.chosen == f)
            return g.text;
    // Reached when no option chose the form, which is then the default one.
    return "the table";
}

// The form the options choose, and whether each other option shapes it;
// false, with `error`, where two choose different forms or one cannot
// change the form chosen.
bool settle_form(std::vector<given>& seen, options& o, std::string& error)
{
    // --summary=only chooses a form of its own: the summary without a table.
    std::vector<given> choices;
    std::vector<given> shapers;
    for (given& g : seen) {
        // All arguments have been stored by now, so the last --summary decides. After
        // "--summary=only --summary=never" neither counts as a choice, and with the two swapped
        // both choose the summary and agree.
        if (g.what->val == opt_summary && o.listing.summary == summary_when::only) {
            g.chosen = form::summary_only;
            choices.push_back(g);
        } else if (g.what->chooses) {
            choices.push_back(g);
        } else {
            shapers.push_back(g);
        }
    }
    for (const given& g : choices) {
        // Compares forms and not options, so the same choice made twice, as in "-J --json", is
        // accepted.
        if (g.chosen != choices.front().chosen) {
            error = choices.front().text + " and " + g.text + " are mutually exclusive";
            return false;
        }
    }
    o.out = choices.empty() ? form::aligned : choices.front().chosen;
    const unsigned chosen = 1U << static_cast<unsigned>(o.out);
    for (const given& g : shapers) {
        // For example -n with --json: the mask of -n holds the aligned, raw and errors forms but
        // not JSON, so the error says that -n has no effect with --json.
        if ((g.what->mask & chosen) != 0)
            continue;
        // In the default table form no option can be blamed, so the message names one that would
        // help, as in "--serials goes with --prometheus".
        if (o.out == form::aligned && g.what->goes_with != nullptr)
            error = g.text + " goes with " + g.what->goes_with;
        else
            error = g.text + " has no effect with " + form_name(o.out, choices);
        return false;
    }
    return true;
}

}  // namespace

bool parse_options(int argc, char** argv, options& o, std::string& error)
{
    o = options{};
    // Set before the scan, because -o may build on the default columns.
    o.listing.columns = default_columns();
    std::vector<given> seen;
    // Stops getopt from printing its own messages; bad_option words them, and the caller gets them
    // in `error`.
    opterr = 0;
    optind = 0;  // a fresh scan, as glibc defines it
    for (;;) {
        // getopt_long sets this only for a long option, so it is put back to -1 each time and
        // later tells "--json" from "-J".
        int index = -1;
        const int c = getopt_long(argc, argv, k_short, k_long, &index);
        if (c == -1)
            break;
        // The word just scanned, needed only for error messages. The bounds keep the index inside
        // argv.
        const std::string current = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (c == '?' || c == ':') {
            error = bad_option(c, current);
            return false;
        }
        // Every option of k_long and k_short has its effect.
        const effect* e = effect_of(c);
        // optarg is null when the option has no argument, which the functions for optional
        // arguments test for.
        if (!e->take(o, optarg, error))
            return false;
        // Help and version end the scan at once, so later mistakes and conflicts between forms do
        // not stand in their way. An error further left is still reported first.
        if (o.help || o.version)
            return true;
        // As the help names it: "-n", or "--summary=only" with its value.
        const std::string text =
            name_of(c, index >= 0) + (c == opt_summary && optarg != nullptr ? std::string("=") + optarg : "");
        seen.push_back({text, e, e->chosen});
    }
    // The getopt of glibc moves plain arguments behind the options, so the first one left over is
    // here even if it was written between them.
    if (optind < argc) {
        error = "unexpected argument: " + terminal_safe(argv[optind]);
        return false;
    }
    if (!settle_form(seen, o, error))
        return false;
    // Forms that are not tables get the aligned layout as a filler.
    o.listing.form = o.out == form::raw     ? table_form::raw
                     : o.out == form::pairs ? table_form::pairs
                                            : table_form::aligned;
    // False for "-" too, since take_write leaves the name empty for standard output.
    o.listing.to_file = !o.write_to.empty();
    // Accepting and reading the log need the state: the timer's, unless
    // another is named.
    if ((o.out == form::accept || o.out == form::changes) && o.state_dir.empty())
        o.state_dir = k_default_state_dir;
    // A table is binary: it goes to a file, never by chance to a terminal.
    if (o.out == form::redact_table && !o.write_given) {
        error = "--redact-table goes with --write";
        return false;
    }
    return true;
}

}  // namespace qcli
