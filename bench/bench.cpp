// Times each action of desc_convert against the least that it must do: a
// conversion against dd writing the finished text to a new file and flushing
// it, against the bench's own least program (floor.cpp) that does only what
// a safe conversion needs, given the text, and against that program reading
// the old file first, as a conversion must; --check against cat of the old
// file; --revert against a program that reads the text and the backup once
// each and renames. The sides take turns on fresh copies, made just before
// each runs, in another order each round. After every run of desc_convert
// the bench checks what it left (the text and the backup; for --check, the
// database untouched; for --revert, the old bytes back) and stops where it
// is wrong. Each row gives the wall time and the CPU time as ratios to the
// floor's, round by round, and the converter's peak resident memory. With
// --cold, the page cache is dropped before each side (root only). With --vs,
// another build of desc_convert is one more side, timed in turns on the same
// files; given the same program, it is a control of the bench's own noise.
// With --dir, the scratch files go in a directory of the bench's own made
// inside DIR, and only that is removed.
//
//   desc_convert_bench [--records N[,N...]] [--rounds R] [--dir DIR]
//                      [--actions convert,check,revert] [--cold] [--bin PROGRAM]
//                      [--vs PROGRAM]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string program;       // the desc_convert timed
std::string floor_program; // the least program
std::string other_program; // another build, timed as one more side where given
bool cold = false;         // the page cache dropped before each side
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

// Realistic records: 12 hex digits of address, 5 to 60 printable characters
// of description, NUL padding; and their text, as a conversion must give
// it, written here apart from the program it checks.
void generate(const std::string &path, const std::string &text_path, size_t records)
{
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
            char *record = block.data() + i * 78;
            std::snprintf(record, 13, "%012llx",
                          static_cast<unsigned long long>(random() & 0xffffffffffffULL));
            for (int j = 0, n = length(random); j < n; ++j)
                record[13 + j] = char(printable(random));
            text += std::string(record) + ":" + std::string(record + 13) + "\n";
        }
        write_all(fd, block.data(), block.size(), path);
        write_all(text_fd, text.data(), text.size(), text_path);
    }
    if (fsync(fd) != 0 || close(fd) != 0 || fsync(text_fd) != 0 || close(text_fd) != 0)
        die("flush " + path);
}

// Settles the file system after the preparation (the removals of the last
// round's files above all), so that no timed command pays for it.
void settle(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || syncfs(fd) != 0 || close(fd) != 0)
        die("sync " + dir);
}

// Drops the page cache, so that the next side reads from the disk.
void drop_caches(const std::string &dir)
{
    settle(dir);
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "1\n";
    drop.close();
    if (!drop)
        die("drop the page cache (needs root)");
}

struct timed_run {
    double seconds;
    double cpu_seconds; // user and system
    long peak_kib;
};

// Runs a command through the floor program's launcher, which times it and
// reads its rusage: a small parent, so that the peak memory is the
// command's own. Its stderr (the converter's notice that it created the
// missing FDDI database) is kept beside the work directory and shown only
// where the command fails.
timed_run run(const std::vector<std::string> &command, const std::string &work)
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
        int null = open("/dev/null", O_WRONLY);
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || err < 0 || dup2(err, STDERR_FILENO) < 0 ||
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
    int code = -1;
    if (got <= 0 ||
        std::sscanf(line, "%lf %lf %ld %d", &timed.seconds, &timed.cpu_seconds, &timed.peak_kib,
                    &code) != 4 ||
        code != 0) {
        std::fprintf(stderr, "desc_convert_bench: %s failed:\n", command[0].c_str());
        std::ifstream shown(errors);
        std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(shown), {}).c_str());
        std::exit(1);
    }
    return timed;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct spread {
    double median, min, max;
};

spread spread_of(const std::vector<double> &values)
{
    return {median(values), *std::min_element(values.begin(), values.end()),
            *std::max_element(values.begin(), values.end())};
}

// One side of a comparison: how its files are laid out afresh each round,
// the command timed there, and what it must have left.
struct side {
    std::string name;
    std::function<void()> lay_out;
    std::vector<std::string> command;
    std::string work; // where it runs, as KORVEL_WORK_PATH
    std::function<void()> check = [] {};
};

struct side_times {
    std::vector<double> ms, cpu_ms;
    long peak_kib = 0;
};

[[noreturn]] void wrong(const std::string &what)
{
    std::fprintf(stderr, "desc_convert_bench: %s\n", what.c_str());
    std::exit(1);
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

// desc_convert's side of an action, run by `converter` in `work`, and what
// it must leave: the text and the backup, and the empty FDDI database it
// makes from nothing; the database untouched; the old file back.
side converter_side(const std::string &name, const std::string &converter,
                    const std::string &action, const std::string &source, const std::string &text,
                    const std::string &work)
{
    std::string who = converter + " --" + action;
    if (action == "convert")
        return {name, fresh(work, {{source, "ethernet.desc"}}), {converter}, work, [=] {
                    expect_files(who, work,
                                 {{"ethernet.desc", text},
                                  {"ethernet.desc-1.3.0", source},
                                  {"fddi.desc", ""}});
                }};
    if (action == "check") {
        fresh(work, {{source, "ethernet.desc"}})(); // a check changes nothing
        return {name,
                [] {},
                {converter, "--check"},
                work,
                [=] {
                    expect_files(who, work, {{"ethernet.desc", source}});
                }};
    }
    return {name,
            fresh(work, {{text, "ethernet.desc"}, {source, "ethernet.desc-1.3.0"}}),
            {converter, "--revert"},
            work,
            [=] {
                expect_files(who, work, {{"ethernet.desc", source}});
            }};
}

// The floors of an action: the least it must do.
std::vector<side> floors_of(const std::string &action, const std::string &source,
                            const std::string &text, const std::string &scratch)
{
    std::string work = scratch + "/work", floor_work = scratch + "/floor-work";
    std::string copy = scratch + "/floor-copy";
    if (action == "convert")
        return {{"dd",
                 [copy] { fs::remove(copy); },
                 {"dd", "if=" + text, "of=" + copy, "bs=1M", "conv=fsync", "status=none"},
                 work},
                {"least",
                 fresh(floor_work, {{source, "ethernet.desc"}}),
                 {floor_program, "convert", text, floor_work},
                 floor_work},
                {"read+least",
                 fresh(floor_work, {{source, "ethernet.desc"}}),
                 {floor_program, "read-convert", text, floor_work},
                 floor_work}};
    if (action == "check")
        return {{"cat", [] {}, {"cat", work + "/ethernet.desc"}, work}};
    if (action == "revert")
        return {{"read-once",
                 fresh(floor_work, {{text, "ethernet.desc"}, {source, "ethernet.desc-1.3.0"}}),
                 {floor_program, "revert", floor_work},
                 floor_work}};
    std::fprintf(stderr, "desc_convert_bench: no action %s\n", action.c_str());
    std::exit(2);
}

// The sides of an action: desc_convert first, then its floors, then the
// other build.
std::vector<side> sides_of(const std::string &action, const std::string &source,
                           const std::string &text, const std::string &scratch)
{
    std::vector<side> floors = floors_of(action, source, text, scratch);
    std::vector<side> sides = {
        converter_side("desc_convert", program, action, source, text, scratch + "/work")};
    sides.insert(sides.end(), floors.begin(), floors.end());
    if (!other_program.empty())
        sides.push_back(
            converter_side("vs", other_program, action, source, text, scratch + "/vs-work"));
    return sides;
}

// Times every side of the action, each round in another order, so that
// none always has the warmer cache; then prints a row per floor.
void measure(const std::string &action, size_t records, int rounds, const std::string &scratch)
{
    std::string source = scratch + "/source.desc", text = scratch + "/text";
    generate(source, text, records);
    std::vector<side> sides = sides_of(action, source, text, scratch);
    std::vector<side_times> times(sides.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t turn = 0; turn < sides.size(); ++turn) {
            size_t which = (size_t(round) + turn) % sides.size();
            const side &s = sides[which];
            s.lay_out();
            if (cold)
                drop_caches(scratch);
            else
                settle(scratch);
            timed_run r = run(s.command, s.work);
            s.check();
            times[which].ms.push_back(r.seconds * 1000);
            times[which].cpu_ms.push_back(r.cpu_seconds * 1000);
            times[which].peak_kib = std::max(times[which].peak_kib, r.peak_kib);
        }
    }
    // Each build against each floor, and this build against the other.
    std::vector<size_t> builds = {0};
    if (!other_program.empty())
        builds.push_back(sides.size() - 1);
    for (size_t mine : builds) {
        spread ours = spread_of(times[mine].ms);
        for (size_t i = 1; i < sides.size(); ++i) {
            if (i == mine)
                continue;
            std::vector<double> ratios, cpu_ratios;
            for (int round = 0; round < rounds; ++round) {
                ratios.push_back(times[mine].ms[size_t(round)] / times[i].ms[size_t(round)]);
                cpu_ratios.push_back(times[mine].cpu_ms[size_t(round)] /
                                     std::max(times[i].cpu_ms[size_t(round)], 0.001));
            }
            spread floor = spread_of(times[i].ms), ratio = spread_of(ratios);
            spread cpu = spread_of(cpu_ratios);
            std::printf("%-8s %9zu %6d %8.1f %-4s %10.1f  %-10s %8.1f %7.1f-%-7.1f %6.2f "
                        "%5.2f-%-5.2f %6.2f %5.2f-%-5.2f %6.1f\n",
                        action.c_str(), records, rounds, records * 78 / 1048576.0,
                        mine == 0 ? "this" : "vs", ours.median, sides[i].name.c_str(), floor.median,
                        floor.min, floor.max, ratio.median, ratio.min, ratio.max, cpu.median,
                        cpu.min, cpu.max, times[mine].peak_kib / 1024.0);
            std::fflush(stdout);
        }
    }
    fs::remove_all(scratch + "/work");
    fs::remove_all(scratch + "/floor-work");
    fs::remove_all(scratch + "/vs-work");
    fs::remove(scratch + "/floor-copy");
    fs::remove(source);
    fs::remove(text);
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

} // namespace

int main(int argc, char **argv)
{
    program = DESC_CONVERT_BIN;
    floor_program = DESC_CONVERT_FLOOR;
    std::vector<size_t> sizes = {30000, 1000000, 4000000};
    std::vector<std::string> actions = {"convert", "check", "revert"};
    int rounds = 0; // none given: rounds_for each size
    std::string dir = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--cold") {
            cold = true;
            continue;
        }
        if (i + 1 == argc)
            break;
        std::string value = argv[++i];
        if (flag == "--records") {
            sizes.clear();
            for (const std::string &size : parse_list(value))
                sizes.push_back(std::stoull(size));
        } else if (flag == "--actions") {
            actions = parse_list(value);
        } else if (flag == "--rounds") {
            rounds = std::max(1, std::atoi(value.c_str()));
        } else if (flag == "--dir") {
            dir = value;
        } else if (flag == "--bin") {
            program = value;
        } else if (flag == "--vs") {
            other_program = value;
        }
    }
    if (cold && geteuid() != 0) {
        std::printf("--cold skipped: dropping the page cache needs root\n");
        return 0;
    }
    // A directory of the bench's own inside the one given, and only that goes.
    fs::create_directories(dir);
    std::string pattern = dir + "/desc_convert_bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        die("make a scratch directory in " + dir);
    scratch = pattern;
    std::atexit(remove_scratch);

    std::printf("%-8s %9s %6s %8s %-4s %10s  %-10s %8s %15s %6s %11s %6s %11s %6s\n", "action",
                "records", "rounds", "MiB", "side", "ms", "floor", "floor ms", "floor min-max",
                "ratio", "ratio range", "cpu", "cpu range", "peak MiB");
    for (size_t records : sizes)
        for (const std::string &action : actions)
            measure(action, records, rounds > 0 ? rounds : rounds_for(records), scratch);
    return 0;
}
