// SPDX-License-Identifier: MIT
#include "edac.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qcli {

namespace {

// A sysfs attribute: its text without the trailing line feed and blanks;
// empty when it cannot be read. Attributes are a page at most.
std::string attribute(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[4096];
    ssize_t n;
    do
        n = read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    close(fd);
    std::string s = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

// A count: decimal digits alone, else -1 (not given, or not a number).
int64_t count_of(const std::string& text)
{
    if (text.empty() || text.size() > 18)
        return -1;
    int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// The number after `prefix` in a name such as "dimm12"; -1 when the name is
// not the prefix and digits.
int64_t numbered(const std::string& name, const char* prefix)
{
    const std::string p = prefix;
    if (name.size() <= p.size() || name.compare(0, p.size(), p) != 0)
        return -1;
    return count_of(name.substr(p.size()));
}

// "dir/name".
std::string joined_path(const std::string& dir, const std::string& name)
{
    std::string p = dir;
    p += '/';
    p += name;
    return p;
}

// The entries of a folder whose names are `prefix` and a number, in the
// order of their numbers.
std::vector<std::pair<int64_t, std::string>> numbered_entries(const std::string& dir, const char* prefix)
{
    std::vector<std::pair<int64_t, std::string>> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        const int64_t n = numbered(name, prefix);
        if (n >= 0)
            out.emplace_back(n, name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Drivers that count per csrow: one entry per channel with its corrected
// errors, and one for the csrow's uncorrected errors, labelled where all
// its channels carry one label.
void read_csrows(const std::string& mc, size_t controller, edac_state& out)
{
    for (const auto& [row, csrow] : numbered_entries(mc, "csrow")) {
        const std::string dir = joined_path(mc, csrow);
        std::string common;
        bool one_label = true;
        int channels = 0;
        for (int ch = 0; ch < 64; ++ch) {
            const std::string channel = dir + "/ch" + std::to_string(ch);
            const std::string label = attribute(channel + "_dimm_label");
            const std::string ce = attribute(channel + "_ce_count");
            if (label.empty() && ce.empty() && access((channel + "_ce_count").c_str(), F_OK) != 0)
                break;
            edac_entry e;
            e.controller = controller;
            e.name = csrow + "/ch" + std::to_string(ch);
            e.by_rank = true;
            e.label = label;
            e.location = "csrow " + std::to_string(row) + " channel " + std::to_string(ch);
            e.ce = count_of(ce);
            e.counts_ue = false;
            out.entries.push_back(e);
            one_label = one_label && (channels == 0 || label == common);
            common = label;
            ++channels;
        }
        edac_entry rowe;
        rowe.controller = controller;
        rowe.name = csrow;
        rowe.by_rank = true;
        rowe.label = one_label ? common : "";
        rowe.location = "csrow " + std::to_string(row);
        rowe.ue = count_of(attribute(dir + "/ue_count"));
        rowe.counts_ce = false;
        out.entries.push_back(rowe);
    }
}

}  // namespace

edac_state read_edac(const std::string& root)
{
    edac_state out;
    for (const auto& [n, mcname] : numbered_entries(root, "mc")) {
        (void)n;
        const std::string mc = joined_path(root, mcname);
        edac_controller c;
        c.name = mcname;
        c.mc_name = attribute(mc + "/mc_name");
        c.ce_noinfo = count_of(attribute(mc + "/ce_noinfo_count"));
        c.ue_noinfo = count_of(attribute(mc + "/ue_noinfo_count"));
        c.seconds_since_reset = count_of(attribute(mc + "/seconds_since_reset"));
        const size_t index = out.controllers.size();
        out.controllers.push_back(c);
        bool any = false;
        for (const char* kind : {"dimm", "rank"}) {
            for (const auto& [number, name] : numbered_entries(mc, kind)) {
                const std::string dir = joined_path(mc, name);
                edac_entry e;
                e.controller = index;
                e.name = name;
                e.number = number;
                e.by_rank = kind[0] == 'r';
                e.label = attribute(dir + "/dimm_label");
                e.location = attribute(dir + "/dimm_location");
                e.ce = count_of(attribute(dir + "/dimm_ce_count"));
                e.ue = count_of(attribute(dir + "/dimm_ue_count"));
                out.entries.push_back(e);
                any = true;
            }
        }
        if (!any)
            read_csrows(mc, index, out);
    }
    out.present = !out.controllers.empty();
    return out;
}

const char* match_name(edac_match m)
{
    switch (m) {
    case edac_match::order:
        return "order";
    case edac_match::label:
        return "label";
    case edac_match::location:
        return "location";
    case edac_match::none:
        break;
    }
    return "none";
}

}  // namespace qcli
