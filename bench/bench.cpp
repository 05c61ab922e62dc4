// Times each action of desc_convert against the floor that does that
// action's work and no more (floor.cpp): a conversion against the I/O alone
// (the old file read in the conversion's pieces, the text's size written
// from a buffer in the cache, the flushes, the link and the rename), with
// the least program, which writes the finished text it is given, as a
// reference; --check against cat of the old file; --revert against the
// comparing floor, which reads the backup, makes its text with the
// program's own field finder, compares it with the database and renames.
// The sides take turns on fresh copies, made just before each runs, in
// another order each round. After every run of desc_convert the bench
// checks its status, what it said and what it left (the text and the
// backup; for --check, the database untouched and the count of its
// records; for --revert, the old bytes back). Before the rounds it checks
// that each build refuses what it must, a line feed in a record's
// description (for --revert, an edit of the text) placed in the last
// record, in the first piece and in a middle piece, each in a database of
// its own, so that a program that reads only a part of the file fails; and
// it stops where any is wrong. Each row gives the wall time and the CPU time
// as ratios to the floor's, round by round, as the median and the middle
// half's spread (the first to the third quartile), and the converter's peak
// resident memory. With --cold, the files the action must read (and only
// those, not the least program's given text) are dropped from the page
// cache before each side. With --vs, another build of desc_convert is one
// more side, timed in turns on the same files; given the same program, it
// is a control of the bench's own noise. With --dir, the scratch files go in
// a directory of the bench's own made inside DIR, and only that is removed.
//
//   desc_convert_bench [--records N[,N...]] [--rounds R] [--dir DIR]
//                      [--actions convert,check,revert] [--cold] [--bin PROGRAM]
//                      [--vs PROGRAM]

#include <fcntl.h>
#include <getopt.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string program;       // the desc_convert timed
std::string floor_program; // the floors and the timing launcher
std::string other_program; // another build, timed as one more side where given
bool cold = false;         // the files an action must read dropped from the cache before each side
std::string scratch;       // the bench's own directory, removed at its end however it ends

void remove_scratch()
{
    std::error_code ignored;
    if (!scratch.empty())
        fs::remove_all(scratch, ignored);
}

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "desc_convert_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void wrong(const std::string &what)
{
    std::fprintf(stderr, "desc_convert_bench: %s\n", what.c_str());
    std::exit(1);
}

void write_all(int fd, const char *data, size_t size, const std::string &name)
{
    while (size > 0) {
        ssize_t count = write(fd, data, size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            die("write " + name);
        data += count;
        size -= size_t(count);
    }
}

// Copies a file and flushes it to disk, so that neither timed command pays
// for the other's preparation.
void copy_durably(const std::string &from, const std::string &to)
{
    fs::remove(to);
    fs::copy_file(from, to);
    int fd = open(to.c_str(), O_RDONLY);
    if (fd < 0 || fsync(fd) != 0 || close(fd) != 0)
        die("flush " + to);
}

// A copy of `from` whose byte at `at` is `change` of what it was: a file
// that desc_convert must refuse.
void copy_changed(const std::string &from, const std::string &to, off_t at,
                  const std::function<char(char)> &change)
{
    copy_durably(from, to);
    int fd = open(to.c_str(), O_RDWR);
    char byte = 0;
    if (fd < 0 || pread(fd, &byte, 1, at) != 1)
        die("read " + to);
    byte = change(byte);
    if (pwrite(fd, &byte, 1, at) != 1 || fsync(fd) != 0 || close(fd) != 0)
        die("write " + to);
}

// Realistic records: 12 hex digits of address, 5 to 60 printable characters
// of description, NUL padding; and their text, as a conversion must give
// it, written here apart from the program it checks. Returns where the line
// of each of the `wanted` records starts in the text.
std::vector<off_t> generate(const std::string &path, const std::string &text_path, size_t records,
                            const std::vector<size_t> &wanted)
{
    std::vector<off_t> line_at(wanted.size());
    off_t text_size = 0;
    std::mt19937_64 random(records);
    std::uniform_int_distribution<int> length(5, 60), printable(' ', '~');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int text_fd = open(text_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || text_fd < 0)
        die("create " + path);
    std::vector<char> block;
    std::string text;
    const size_t per_block = 10000;
    for (size_t done = 0; done < records; done += per_block) {
        size_t count = std::min(per_block, records - done);
        block.assign(count * 78, '\0');
        text.clear();
        for (size_t i = 0; i < count; ++i) {
            for (size_t w = 0; w < wanted.size(); ++w)
                if (wanted[w] == done + i)
                    line_at[w] = text_size + off_t(text.size());
            char *record = block.data() + i * 78;
            std::snprintf(record, 13, "%012llx",
                          static_cast<unsigned long long>(random() & 0xffffffffffffULL));
            for (int j = 0, n = length(random); j < n; ++j)
                record[13 + j] = char(printable(random));
            text += std::string(record) + ":" + std::string(record + 13) + "\n";
        }
        write_all(fd, block.data(), block.size(), path);
        write_all(text_fd, text.data(), text.size(), text_path);
        text_size += off_t(text.size());
    }
    if (fsync(fd) != 0 || close(fd) != 0 || fsync(text_fd) != 0 || close(text_fd) != 0)
        die("flush " + path);
    return line_at;
}

// Settles the file system after the preparation (the removals of the last
// round's files above all), so that no timed command pays for it.
void settle(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || syncfs(fd) != 0 || close(fd) != 0)
        die("sync " + dir);
}

// The pages of a file that are in the page cache.
size_t resident_pages(int fd, size_t size, const std::string &path)
{
    if (size == 0)
        return 0;
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((size + page - 1) / page);
    void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED || mincore(map, size, in.data()) != 0 || munmap(map, size) != 0)
        die("look at the page cache of " + path);
    return size_t(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}

// Drops a file from the page cache, so that the next side reads it from the
// disk; and stops where a page stays, as on tmpfs, whose pages are the file,
// so that no cold row is a hot one.
void drop_from_cache(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || fdatasync(fd) != 0)
        die("flush " + path);
    errno = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (errno != 0)
        die("drop " + path + " from the page cache");
    size_t left = resident_pages(fd, fs::file_size(path), path);
    close(fd);
    if (left > 0)
        wrong("cannot drop " + path + " from the page cache: " + std::to_string(left) +
              " pages stay (on tmpfs they are the file)");
}

struct timed_run {
    double seconds;
    double cpu_seconds; // user and system
    long peak_kib;
    int status; // exit status, or 128 + signal
};

// Runs a command through the floor program's launcher, which times it and
// reads its rusage: a small parent, so that the peak memory is the
// command's own. Its stdout goes to `said` (/dev/null where none is given),
// its stderr beside the work directory.
timed_run run(const std::vector<std::string> &command, const std::string &work,
              const std::string &said)
{
    std::string errors = work + ".stderr";
    std::vector<std::string> words = {floor_program, "time"};
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int report[2];
    if (pipe(report) != 0)
        die("pipe");
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        setenv("KORVEL_WORK_PATH", work.c_str(), 1);
        int out = said.empty() ? open("/dev/null", O_WRONLY)
                               : open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || err < 0 || dup2(err, STDERR_FILENO) < 0 ||
            dup2(report[1], 3) < 0)
            _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(report[1]);
    char line[256] = "";
    ssize_t got = read(report[0], line, sizeof line - 1);
    close(report[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        die("waitpid");
    timed_run timed{};
    if (got <= 0 || std::sscanf(line, "%lf %lf %ld %d", &timed.seconds, &timed.cpu_seconds,
                                &timed.peak_kib, &timed.status) != 4)
        wrong("cannot run " + command[0]);
    return timed;
}

// The lines of a file.
std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Stops the bench where a run ended with another status than `expected`,
// showing what it told on stderr.
void expect_status(const std::string &who, const timed_run &r, int expected,
                   const std::string &work)
{
    if (r.status == expected)
        return;
    std::fprintf(stderr, "desc_convert_bench: %s exited %d, not %d:\n", who.c_str(), r.status,
                 expected);
    for (const std::string &line : lines_of(work + ".stderr"))
        std::fprintf(stderr, "%s\n", line.c_str());
    std::exit(1);
}

// Stops the bench where the file `path` lacks any of `expected`, each a
// whole line.
void expect_lines(const std::string &who, const std::string &path,
                  const std::vector<std::string> &expected)
{
    std::vector<std::string> lines = lines_of(path);
    for (const std::string &line : expected) {
        if (std::find(lines.begin(), lines.end(), line) != lines.end())
            continue;
        std::fprintf(stderr, "desc_convert_bench: %s did not say \"%s\", but:\n", who.c_str(),
                     line.c_str());
        for (const std::string &said : lines)
            std::fprintf(stderr, "%s\n", said.c_str());
        std::exit(1);
    }
}

// Whether two files hold the same bytes, read a megabyte at a time.
bool same_bytes(const std::string &a, const std::string &b)
{
    std::ifstream first(a, std::ios::binary), second(b, std::ios::binary);
    if (!first || !second)
        return false;
    std::vector<char> x(1 << 20), y(1 << 20);
    for (;;) {
        first.read(x.data(), std::streamsize(x.size()));
        second.read(y.data(), std::streamsize(y.size()));
        if (first.gcount() != second.gcount() ||
            std::memcmp(x.data(), y.data(), size_t(first.gcount())) != 0)
            return false;
        if (first.gcount() == 0)
            return true;
    }
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Stops the bench where `dir` holds other files than `expected` (name and
// the file whose bytes it must hold; none for an empty file).
void expect_files(const std::string &who, const std::string &dir,
                  const std::vector<std::pair<std::string, std::string>> &expected)
{
    std::vector<std::string> names;
    for (const auto &[name, bytes] : expected) {
        names.push_back(name);
        std::string path = dir + "/" + name;
        bool right =
            bytes.empty() ? fs::exists(path) && fs::file_size(path) == 0 : same_bytes(path, bytes);
        if (!right)
            wrong(who + " left " + path + " without the bytes it must hold");
    }
    std::sort(names.begin(), names.end());
    if (names_in(dir) != names)
        wrong(who + " left other files than it must in " + dir);
}

// A work directory laid out afresh: each (file, name) copied into it.
std::function<void()> fresh(const std::string &dir,
                            const std::vector<std::pair<std::string, std::string>> &files)
{
    return [dir, files] {
        fs::remove_all(dir);
        fs::create_directory(dir);
        for (const auto &[from, name] : files)
            copy_durably(from, dir + "/" + name);
    };
}

using file_list = std::vector<std::pair<std::string, std::string>>;

// One side of a comparison: how its files are laid out afresh each round,
// the command timed there, the files it must read, and how it must end: its
// status, what it says on stdout (in `work` + ".said") and on stderr, and
// the files it leaves.
struct side {
    std::string name;
    std::function<void()> lay_out;
    std::vector<std::string> command;
    std::string work; // where it runs, as KORVEL_WORK_PATH
    std::vector<std::string> reads = {};
    int status = 0;
    std::vector<std::string> says = {}, tells = {};
    file_list leaves = {};
    bool checked = false; // a run of desc_convert: what it said and left is looked at
};

// Runs a side once and stops the bench where it did not end as it must.
timed_run run_side(const side &s)
{
    std::string said = s.checked ? s.work + ".said" : "";
    timed_run r = run(s.command, s.work, said);
    std::string who =
        s.name + ": " + s.command[0] + (s.command.size() > 1 ? " " + s.command[1] : "");
    expect_status(who, r, s.status, s.work);
    if (!s.checked)
        return r;
    expect_lines(who, said, s.says);
    expect_lines(who, s.work + ".stderr", s.tells);
    expect_files(who, s.work, s.leaves);
    return r;
}

// desc_convert's side of an action, run by `converter` in `work`, and what
// it must say and leave: the text and the backup, and the empty FDDI
// database it makes from nothing; the database untouched and the count of
// its records; the old file back.
side converter_side(const std::string &name, const std::string &converter,
                    const std::string &action, const std::string &source, const std::string &text,
                    size_t records, const std::string &work)
{
    std::string db = work + "/ethernet.desc", backup = db + "-1.3.0";
    if (action == "convert")
        return {name,
                fresh(work, {{source, "ethernet.desc"}}),
                {converter},
                work,
                {db},
                0,
                {"Converting Ethernet/PLIP database...done", "Converting FDDI database...done",
                 "Database conversion complete"},
                {},
                {{"ethernet.desc", text}, {"ethernet.desc-1.3.0", source}, {"fddi.desc", ""}},
                true};
    if (action == "check") {
        fresh(work, {{source, "ethernet.desc"}})(); // a check changes nothing
        return {name,
                [] {},
                {converter, "--check"},
                work,
                {db},
                0,
                {db + ": would convert " + std::to_string(records) + " records",
                 work + "/fddi.desc: would create an empty database (neither it nor its backup "
                        "exists)"},
                {},
                {{"ethernet.desc", source}},
                true};
    }
    return {name,
            fresh(work, {{text, "ethernet.desc"}, {source, "ethernet.desc-1.3.0"}}),
            {converter, "--revert"},
            work,
            {db, backup},
            0,
            {"Reverting Ethernet/PLIP database...done", "Reverting FDDI database...done",
             "Database revert complete"},
            {},
            {{"ethernet.desc", source}},
            true};
}

// Where a refusal case puts its line feed, or its edit of the text: the
// last record first, which a program that reads only the end still
// refuses, then the first piece and a middle one.
struct place {
    std::string name;
    size_t record; // counted from 0
};

// The places of a database of `records` records, each record once.
std::vector<place> places_in(size_t records)
{
    std::vector<place> places;
    for (const place &p : {place{"the last record", records - 1}, place{"the first piece", 0},
                           place{"a middle piece", records / 2}})
        if (std::none_of(places.begin(), places.end(),
                         [&](const place &seen) { return seen.record == p.record; }))
            places.push_back(p);
    return places;
}

// desc_convert given what the action must refuse at `where`, in `work`:
// `refused`, old records of which that one holds a line feed, or for a
// revert the text edited there; it must fail with status 1, say why, and
// leave the files as they were.
side refusal_side(const std::string &converter, const std::string &action,
                  const std::string &source, const std::string &refused, const place &where,
                  const std::string &work)
{
    std::string db = work + "/ethernet.desc";
    std::string name = "refused, " + where.name;
    std::string line_feed =
        "record " + std::to_string(where.record + 1) + ": the description holds a line feed";
    if (action == "convert")
        return {name,
                fresh(work, {{refused, "ethernet.desc"}}),
                {converter},
                work,
                {},
                1,
                {"Converting Ethernet/PLIP database...failed"},
                {"desc_convert: " + db + ": " + line_feed},
                {{"ethernet.desc", refused}, {"fddi.desc", ""}},
                true};
    if (action == "check")
        return {name,
                fresh(work, {{refused, "ethernet.desc"}}),
                {converter, "--check"},
                work,
                {},
                1,
                {db + ": would fail: " + line_feed},
                {},
                {{"ethernet.desc", refused}},
                true};
    return {name,
            // the text written last, as an edit after the conversion would be
            fresh(work, {{source, "ethernet.desc-1.3.0"}, {refused, "ethernet.desc"}}),
            {converter, "--revert"},
            work,
            {},
            1,
            {"Reverting Ethernet/PLIP database...failed"},
            {"desc_convert: " + db + ": the text was changed after the conversion; not reverted"},
            {{"ethernet.desc", refused}, {"ethernet.desc-1.3.0", source}},
            true};
}

// Runs each build on a database of its own for each place of the refusal,
// made just before and removed after, and stops the bench where one does
// not refuse it. A line feed is the description's second byte; an edit
// changes the first character of the line's description.
void expect_refusals(const std::string &action, const std::vector<std::string> &builds,
                     const std::string &source, const std::string &text,
                     const std::vector<place> &places, const std::vector<off_t> &line_at,
                     const std::string &scratch)
{
    std::string refused = scratch + "/refused";
    for (size_t i = 0; i < places.size(); ++i) {
        if (action == "revert")
            copy_changed(text, refused, line_at[i] + 13,
                         [](char c) { return c == '#' ? '$' : '#'; });
        else
            copy_changed(source, refused, off_t(places[i].record * 78 + 14),
                         [](char) { return '\n'; });
        for (const std::string &build : builds) {
            side refusal =
                refusal_side(build, action, source, refused, places[i], scratch + "/refused-work");
            refusal.lay_out();
            run_side(refusal);
        }
        fs::remove(refused);
    }
    fs::remove_all(scratch + "/refused-work");
}

// The floor of an action, the least it must do, and for a conversion the
// least program beside it as a reference: it is given the finished text, so
// it does less than a conversion, which must make it.
std::vector<side> floors_of(const std::string &action, const std::string &source,
                            const std::string &text, const std::string &scratch)
{
    std::string work = scratch + "/work", floor_work = scratch + "/floor-work";
    std::string old = floor_work + "/ethernet.desc", backup = old + "-1.3.0";
    if (action == "convert")
        return {{"io-alone",
                 fresh(floor_work, {{source, "ethernet.desc"}}),
                 {floor_program, "io-convert", std::to_string(fs::file_size(text)), floor_work},
                 floor_work,
                 {old}},
                {"least(ref)",
                 fresh(floor_work, {{source, "ethernet.desc"}}),
                 {floor_program, "convert", text, floor_work},
                 floor_work}};
    if (action == "check")
        return {{"cat", [] {}, {"cat", work + "/ethernet.desc"}, work, {work + "/ethernet.desc"}}};
    return {{"comparing",
             fresh(floor_work, {{text, "ethernet.desc"}, {source, "ethernet.desc-1.3.0"}}),
             {floor_program, "revert", floor_work},
             floor_work,
             {old, backup}}};
}

// The value at `q` of the sorted values, between the two nearest.
double quantile(const std::vector<double> &sorted, double q)
{
    double at = q * double(sorted.size() - 1);
    size_t below = size_t(at);
    if (below + 1 >= sorted.size())
        return sorted.back();
    return sorted[below] + (at - double(below)) * (sorted[below + 1] - sorted[below]);
}

// The median and the middle half's spread, from the first to the third
// quartile: the range of all would show the one round a neighbour's work
// slowed.
struct spread {
    double median, q1, q3;
};

spread spread_of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {quantile(values, 0.5), quantile(values, 0.25), quantile(values, 0.75)};
}

std::string quartiles(const spread &s, int digits)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f-%.*f", digits, s.q1, digits, s.q3);
    return text;
}

struct side_times {
    std::vector<double> ms, cpu_ms;
    long peak_kib = 0;
};

// Prints a row of the build `mine` against every side after the first.
void print_rows(const std::string &action, size_t records, const std::vector<side> &sides,
                const std::vector<side_times> &times, size_t mine)
{
    spread ours = spread_of(times[mine].ms);
    for (size_t i = 1; i < sides.size(); ++i) {
        if (i == mine)
            continue;
        std::vector<double> ratios, cpu_ratios;
        for (size_t round = 0; round < times[mine].ms.size(); ++round) {
            ratios.push_back(times[mine].ms[round] / times[i].ms[round]);
            cpu_ratios.push_back(times[mine].cpu_ms[round] /
                                 std::max(times[i].cpu_ms[round], 0.001));
        }
        spread floor = spread_of(times[i].ms), ratio = spread_of(ratios);
        spread cpu = spread_of(cpu_ratios);
        std::printf("%-8s %9zu %6zu %8.1f %-4s %9.3f %-17s %-10s %9.3f %-17s %6.3f %-11s %6.3f "
                    "%-11s %6.2f\n",
                    action.c_str(), records, times[mine].ms.size(), double(records) * 78 / 1048576,
                    mine == 0 ? "this" : "vs", ours.median, quartiles(ours, 3).c_str(),
                    sides[i].name.c_str(), floor.median, quartiles(floor, 3).c_str(), ratio.median,
                    quartiles(ratio, 3).c_str(), cpu.median, quartiles(cpu, 3).c_str(),
                    double(times[mine].peak_kib) / 1024);
    }
    std::fflush(stdout);
}

// Times every side of the action, each round in another order, so that
// none always has the warmer cache; then prints a row per floor, for this
// build and the other, and of each build against the other.
void measure(const std::string &action, size_t records, int rounds, const std::string &scratch)
{
    std::string source = scratch + "/source.desc", text = scratch + "/text";
    std::vector<place> places = places_in(records);
    std::vector<size_t> wanted;
    for (const place &p : places)
        wanted.push_back(p.record);
    std::vector<off_t> line_at = generate(source, text, records, wanted);

    std::vector<side> sides = {
        converter_side("this", program, action, source, text, records, scratch + "/work")};
    for (side &floor : floors_of(action, source, text, scratch))
        sides.push_back(floor);
    std::vector<std::string> builds = {program};
    if (!other_program.empty()) {
        // Checks change nothing, so every check reads one file: two copies
        // need not read alike (the same program, given a copy of its own,
        // took 1.14 times as long as on the other's, on tmpfs).
        std::string work = action == "check" ? "/work" : "/vs-work";
        sides.push_back(
            converter_side("vs", other_program, action, source, text, records, scratch + work));
        builds.push_back(other_program);
    }
    expect_refusals(action, builds, source, text, places, line_at, scratch);

    std::vector<side_times> times(sides.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t turn = 0; turn < sides.size(); ++turn) {
            // Rotated each round and reversed every other, so that no side
            // always runs right after the same other side, in its wake.
            size_t place = round % 2 == 0 ? turn : sides.size() - 1 - turn;
            size_t which = (size_t(round / 2) + place) % sides.size();
            const side &s = sides[which];
            s.lay_out();
            settle(scratch);
            if (cold)
                for (const std::string &path : s.reads)
                    drop_from_cache(path);
            timed_run r = run_side(s);
            times[which].ms.push_back(r.seconds * 1000);
            times[which].cpu_ms.push_back(r.cpu_seconds * 1000);
            times[which].peak_kib = std::max(times[which].peak_kib, r.peak_kib);
        }
    }
    size_t other = other_program.empty() ? sides.size() : sides.size() - 1;
    print_rows(action, records, sides, times, 0);
    if (other < sides.size())
        print_rows(action, records, sides, times, other);
    for (const char *dir : {"/work", "/floor-work", "/vs-work"})
        fs::remove_all(scratch + dir);
    for (const std::string &file : {source, text})
        fs::remove(file);
}

// A small database's runs take a few milliseconds and vary the most, so it
// gets more rounds: about 3,000,000 records' worth, from 31 to 101.
int rounds_for(size_t records)
{
    return int(std::clamp<size_t>(3000000 / std::max<size_t>(records, 1), 31, 101));
}

std::vector<std::string> parse_list(const std::string &list)
{
    std::vector<std::string> items;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        items.push_back(item);
    return items;
}

[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "desc_convert_bench: %s\n"
                 "usage: desc_convert_bench [--records N[,N...]] [--rounds R] [--dir DIR]\n"
                 "                          [--actions convert,check,revert] [--cold]\n"
                 "                          [--bin PROGRAM] [--vs PROGRAM]\n",
                 why);
    std::exit(2);
}

// A count of at least 1, or the usage.
size_t count_of(const std::string &text, const char *what)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long count = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || count == 0 || text[0] == '-')
        usage((std::string("not a count of ") + what + ": " + text).c_str());
    return size_t(count);
}

} // namespace

int main(int argc, char **argv)
{
    program = DESC_CONVERT_BIN;
    floor_program = DESC_CONVERT_FLOOR;
    std::vector<size_t> sizes = {10, 30000, 1000000, 4000000};
    std::vector<std::string> actions = {"convert", "check", "revert"};
    int rounds = 0; // none given: rounds_for each size
    std::string dir = fs::temp_directory_path();
    const option options[] = {
        {"records", required_argument, nullptr, 'r'}, {"rounds", required_argument, nullptr, 'n'},
        {"dir", required_argument, nullptr, 'd'},     {"actions", required_argument, nullptr, 'a'},
        {"cold", no_argument, nullptr, 'c'},          {"bin", required_argument, nullptr, 'b'},
        {"vs", required_argument, nullptr, 'v'},      {nullptr, 0, nullptr, 0}};
    for (int option; (option = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        std::string value = optarg != nullptr ? optarg : "";
        switch (option) {
        case 'r':
            sizes.clear();
            for (const std::string &size : parse_list(value))
                sizes.push_back(count_of(size, "records"));
            break;
        case 'n':
            rounds = int(std::min<size_t>(count_of(value, "rounds"), 100000));
            break;
        case 'd':
            dir = value;
            break;
        case 'a':
            actions = parse_list(value);
            for (const std::string &action : actions)
                if (action != "convert" && action != "check" && action != "revert")
                    usage(("no action " + action).c_str());
            break;
        case 'c':
            cold = true;
            break;
        case 'b':
            program = value;
            break;
        case 'v':
            other_program = value;
            break;
        default:
            usage("unknown option"); // getopt_long has named it
        }
    }
    if (optind < argc)
        usage((std::string("unexpected argument ") + argv[optind]).c_str());
    if (sizes.empty() || actions.empty())
        usage("nothing to measure");
    // A directory of the bench's own inside the one given, and only that goes.
    fs::create_directories(dir);
    std::string pattern = dir + "/desc_convert_bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        die("make a scratch directory in " + dir);
    scratch = pattern;
    std::atexit(remove_scratch);

    std::printf("%-8s %9s %6s %8s %-4s %9s %-17s %-10s %9s %-17s %6s %-11s %6s %-11s %6s\n",
                "action", "records", "rounds", "MiB", "side", "ms", "ms IQR", "floor", "floor ms",
                "floor IQR", "ratio", "ratio IQR", "cpu", "cpu IQR", "peak MiB");
    for (size_t records : sizes)
        for (const std::string &action : actions)
            measure(action, records, rounds > 0 ? rounds : rounds_for(records), scratch);
    return 0;
}
