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

enum : int {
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
    opt_changes
};

// The forms an option has an effect on.
enum : unsigned {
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
    f_tables = f_aligned | f_raw | f_pairs,
    f_all =
        f_tables | f_summary | f_json | f_prometheus | f_redact_table | f_errors | f_inventory | f_accept | f_changes,
};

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
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
constexpr char k_short[] = ":Jo:nrPbhV";

// What each option does to the choice of form: an option either chooses
// the form, or shapes the forms in its mask.
struct effect {
    int val;
    bool chooses;
    form chosen;
    unsigned mask;
    const char* goes_with;  // said when the option cannot change the table
};
const effect k_effects[] = {
    {'J', true, form::json, 0, nullptr},
    {opt_prometheus, true, form::prometheus, 0, nullptr},
    {'r', true, form::raw, 0, nullptr},
    {'P', true, form::pairs, 0, nullptr},
    {'o', false, form::aligned, f_tables, nullptr},
    {opt_output_all, false, form::aligned, f_tables, nullptr},
    {'n', false, form::aligned, f_aligned | f_raw | f_errors, nullptr},
    {'b', false, form::aligned, f_tables | f_summary, nullptr},
    {opt_summary, false, form::aligned, f_tables, nullptr},
    {opt_serials, false, form::aligned, f_prometheus, "--prometheus"},
    {opt_fitted, false, form::aligned, f_tables | f_summary | f_json | f_inventory, nullptr},
    {opt_redact, false, form::aligned, f_tables | f_json | f_inventory, nullptr},
    {opt_redact_table, true, form::redact_table, 0, nullptr},
    {opt_errors, true, form::errors, 0, nullptr},
    {opt_inventory, true, form::inventory, 0, nullptr},
    {opt_accept, true, form::accept, 0, nullptr},
    {opt_changes, true, form::changes, 0, nullptr},
    {opt_state, false, form::aligned, f_prometheus | f_inventory | f_accept | f_changes, "--prometheus"},
    {opt_write, false, form::aligned, f_all, nullptr},
};

const effect* effect_of(int val)
{
    for (const effect& e : k_effects)
        if (e.val == val)
            return &e;
    return nullptr;
}

struct given {
    std::string text;  // as the help names it: "-n" or "--summary=only"
    const effect* what;
    form chosen;
};

// "--name" of a long option's value, or "-c" of a short one.
std::string name_of(int val, bool as_long)
{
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
    const std::string written = long_form ? current.substr(0, current.find('=')) : "";
    if (c == ':')
        return "option requires an argument: " + (long_form ? written : name_of(optopt, false));
    if (optopt != 0 && long_form)
        return "option takes no argument: " + terminal_safe(current);
    if (optopt != 0)
        return "unknown option: -" + terminal_safe(std::string(1, static_cast<char>(optopt)));
    const std::vector<std::string> found = candidates(written);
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
    return "the table";
}

}  // namespace

bool parse_options(int argc, char** argv, options& o, std::string& error)
{
    o = options{};
    o.listing.columns = default_columns();
    std::vector<given> seen;
    std::string summary_text;
    bool write_given = false;
    opterr = 0;
    optind = 0;  // a fresh scan, as glibc defines it
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, argv, k_short, k_long, &index);
        if (c == -1)
            break;
        const std::string current = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (c == '?' || c == ':') {
            error = bad_option(c, current);
            return false;
        }
        const std::string text = name_of(c, index >= 0);
        switch (c) {
        case 'h':
            o.help = true;
            return true;
        case 'V':
            o.version = true;
            return true;
        case opt_serials:
            o.serials = true;
            break;
        case opt_fitted:
            o.listing.fitted_only = true;
            break;
        case opt_redact:
            o.redact = true;
            break;
        case opt_redact_table:
            if (*optarg == '\0') {
                error = "--redact-table needs a file name";
                return false;
            }
            o.redact_table = optarg;
            break;
        case opt_state:
            if (*optarg == '\0') {
                error = "--state needs a folder";
                return false;
            }
            o.state_dir = optarg;
            break;
        case opt_accept:
            if (optarg != nullptr) {
                char* end = nullptr;
                errno = 0;
                const long long n = std::strtoll(optarg, &end, 10);
                if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno != 0 || n > INT32_MAX) {
                    error = "--accept takes a slot's index: " + terminal_safe(optarg);
                    return false;
                }
                o.accept_index = n;
            }
            break;
        case opt_write:
            if (*optarg == '\0') {
                error = "--write needs a file name";
                return false;
            }
            // "-" is standard output, as for most tools; "./-" names a file.
            o.write_to = std::strcmp(optarg, "-") == 0 ? "" : optarg;
            write_given = true;
            break;
        case 'o': {
            std::string bad;
            o.listing.default_set = o.listing.default_set && optarg[0] == '+';
            if (!parse_columns(optarg, o.listing.columns, bad)) {
                error = "unknown column: " + terminal_safe(bad);
                return false;
            }
            break;
        }
        case opt_output_all:
            o.listing.columns = all_columns();
            o.listing.default_set = false;
            break;
        case 'n':
            o.listing.headings = false;
            break;
        case 'b':
            o.listing.bytes = true;
            break;
        case opt_summary:
            if (optarg == nullptr || std::strcmp(optarg, "always") == 0) {
                o.listing.summary = summary_when::always;
            } else if (std::strcmp(optarg, "never") == 0) {
                o.listing.summary = summary_when::never;
            } else if (std::strcmp(optarg, "only") == 0) {
                o.listing.summary = summary_when::only;
            } else {
                error = "unsupported --summary argument: " + terminal_safe(optarg);
                return false;
            }
            summary_text = optarg == nullptr ? "--summary" : std::string("--summary=") + optarg;
            break;
        default:
            break;
        }
        const effect* e = effect_of(c);
        if (e != nullptr)
            seen.push_back({c == opt_summary ? summary_text : text, e, e->chosen});
    }
    if (optind < argc) {
        error = "unexpected argument: " + terminal_safe(argv[optind]);
        return false;
    }

    // --summary=only chooses a form of its own: the summary without a table.
    std::vector<given> choices;
    std::vector<given> shapers;
    for (given& g : seen) {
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
        if (g.chosen != choices.front().chosen) {
            error = choices.front().text + " and " + g.text + " are mutually exclusive";
            return false;
        }
    }
    o.out = choices.empty() ? form::aligned : choices.front().chosen;
    const unsigned chosen = 1U << static_cast<unsigned>(o.out);
    for (const given& g : shapers) {
        if ((g.what->mask & chosen) != 0)
            continue;
        if (o.out == form::aligned && g.what->goes_with != nullptr)
            error = g.text + " goes with " + g.what->goes_with;
        else
            error = g.text + " has no effect with " + form_name(o.out, choices);
        return false;
    }
    o.listing.form = o.out == form::raw     ? table_form::raw
                     : o.out == form::pairs ? table_form::pairs
                                            : table_form::aligned;
    o.listing.to_file = !o.write_to.empty();
    // Accepting and reading the log need the state: the timer's, unless
    // another is named.
    if ((o.out == form::accept || o.out == form::changes) && o.state_dir.empty())
        o.state_dir = k_default_state_dir;
    // A table is binary: it goes to a file, never by chance to a terminal.
    if (o.out == form::redact_table && !write_given) {
        error = "--redact-table goes with --write";
        return false;
    }
    return true;
}

}  // namespace qcli
