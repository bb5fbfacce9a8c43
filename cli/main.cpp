// SPDX-License-Identifier: MIT
// quorvel: what memory this machine has, for people (a table), scripts
// (the library's JSON line) and fleets (Prometheus metrics). Built on the
// library's public interface alone.
#include <getopt.h>
#include <quorvel.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "listing.hpp"
#include "metrics.hpp"
#include "report.hpp"
#include "write_file.hpp"

using namespace qcli;

namespace {

constexpr char k_table_path[] = "/sys/firmware/dmi/tables/DMI";
constexpr int k_exit_usage = 2;

enum class output { table, json, prometheus };

void usage(FILE* out)
{
    std::fprintf(out,
                 "Usage:\n"
                 " quorvel [options]\n"
                 "\n"
                 "What memory this machine has: every memory slot the firmware describes.\n"
                 "Reading the slots needs root.\n"
                 "\n"
                 "Options:\n"
                 " -J, --json             the library's JSON report line\n"
                 "     --prometheus       Prometheus text format, for the node exporter\n"
                 "     --serials          with --prometheus: add the modules' serial numbers\n"
                 "     --write FILE       write the output to FILE, replacing it whole\n"
                 " -o, --output LIST      the columns to show (+LIST adds to the default)\n"
                 "     --output-all       every column\n"
                 " -n, --noheadings       no column headings\n"
                 " -r, --raw              raw table\n"
                 " -P, --pairs            KEY=\"value\" pairs\n"
                 " -b, --bytes            sizes in bytes\n"
                 "     --summary[=WHEN]   the summary: never, always or only\n"
                 " -h, --help             this text\n"
                 " -V, --version          the version\n"
                 "\n"
                 "Columns:\n%s"
                 "\n"
                 "Exit status: 0 when the slots were read, 1 when they could not be (the\n"
                 "output is still written) or the output failed, 2 on bad usage.\n"
                 "\n"
                 "See quorvel(1).\n",
                 column_help().c_str());
}

[[noreturn]] void bad_usage(const std::string& what)
{
    std::fprintf(stderr, "quorvel: %s (see quorvel --help)\n", what.c_str());
    std::exit(k_exit_usage);
}

// Why the library could not read the table, with what the caller may do.
std::string reason_line(const std::string& error)
{
    std::string line = "quorvel: cannot read the memory slots: " + error;
    if (access(k_table_path, F_OK) != 0)
        line += std::string(" (this machine has no SMBIOS table at ") + k_table_path +
                "; a virtual machine or a container?)";
    else if (access(k_table_path, R_OK) != 0)
        line += " (only root may read the firmware table: run quorvel as root)";
    return line;
}

bool write_stdout(const std::string& text)
{
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    enum { opt_prometheus = 256, opt_serials, opt_write, opt_output_all, opt_summary };
    static const option long_options[] = {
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
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    output out = output::table;
    const char* out_option = nullptr;  // the option that chose `out`
    auto choose = [&](output o, const char* name) {
        if (out_option != nullptr && std::strcmp(out_option, name) != 0)
            bad_usage(std::string(out_option) + " and " + name + " are mutually exclusive");
        out = o;
        out_option = name;
    };
    listing_options lo;
    lo.columns = default_columns();
    bool serials = false;
    std::string write_to;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":Jo:nrPbhV", long_options, nullptr)) != -1) {
        switch (c) {
        case 'J':
            choose(output::json, "--json");
            break;
        case opt_prometheus:
            choose(output::prometheus, "--prometheus");
            break;
        case opt_serials:
            serials = true;
            break;
        case opt_write:
            write_to = optarg;
            break;
        case 'o': {
            std::string bad;
            if (!parse_columns(optarg, lo.columns, bad))
                bad_usage("unknown column: " + bad);
            break;
        }
        case opt_output_all:
            lo.columns = all_columns();
            break;
        case 'n':
            lo.headings = false;
            break;
        case 'r':
            choose(output::table, "--raw");
            lo.form = table_form::raw;
            break;
        case 'P':
            choose(output::table, "--pairs");
            lo.form = table_form::pairs;
            break;
        case 'b':
            lo.bytes = true;
            break;
        case opt_summary:
            if (optarg == nullptr || std::strcmp(optarg, "always") == 0)
                lo.summary = summary_when::always;
            else if (std::strcmp(optarg, "never") == 0)
                lo.summary = summary_when::never;
            else if (std::strcmp(optarg, "only") == 0)
                lo.summary = summary_when::only;
            else
                bad_usage(std::string("unsupported --summary argument: ") + optarg);
            break;
        case 'h':
            usage(stdout);
            return 0;
        case 'V':
            std::printf("quorvel %s (libquorvel %s)\n", QUORVEL_VERSION_STRING, quorvel_version());
            return 0;
        case ':':
            bad_usage(std::string("option requires an argument: ") + argv[optind - 1]);
        default:
            bad_usage(std::string("unknown option: ") + argv[optind - 1]);
        }
    }
    if (optind < argc)
        bad_usage(std::string("unexpected argument: ") + argv[optind]);
    if (serials && out != output::prometheus)
        bad_usage("--serials goes with --prometheus");

    memory_report r;
    std::string why;
    if (!ask_library(r, why)) {
        std::fprintf(stderr, "quorvel: %s\n", why.c_str());
        return 1;
    }
    std::string text;
    switch (out) {
    case output::json:
        text = r.json + "\n";
        break;
    case output::prometheus:
        text = metrics_text(r, serials);
        break;
    case output::table:
        if (!listing_text(r, lo, text)) {
            std::fprintf(stderr, "quorvel: cannot draw the table\n");
            return 1;
        }
        break;
    }
    int status = 0;
    if (!write_to.empty()) {
        if (!replace_file(write_to, text, why)) {
            std::fprintf(stderr, "quorvel: %s\n", why.c_str());
            status = 1;
        }
    } else if (!write_stdout(text)) {
        std::fprintf(stderr, "quorvel: cannot write the output: %s\n", std::strerror(errno));
        status = 1;
    }
    if (!r.error.empty()) {
        std::fprintf(stderr, "%s\n", reason_line(r.error).c_str());
        status = 1;
    }
    return status;
}
