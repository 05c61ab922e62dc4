// Times desc_convert against the floor of any safe conversion: dd writing
// the finished text to a new file and flushing it, the text in page cache.
// The two alternate on fresh copies; the converter's peak resident memory
// is read from wait4.
//
//   desc_convert_bench [--records N[,N...]] [--rounds R] [--dir SCRATCH] [--bin PROGRAM]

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
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string program; // the desc_convert timed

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
// of description, NUL padding.
void generate(const std::string &path, size_t records)
{
    std::mt19937_64 random(records);
    std::uniform_int_distribution<int> length(5, 60), printable(' ', '~');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        die("create " + path);
    std::vector<char> block;
    const size_t per_block = 10000;
    for (size_t done = 0; done < records; done += per_block) {
        size_t count = std::min(per_block, records - done);
        block.assign(count * 78, '\0');
        for (size_t i = 0; i < count; ++i) {
            char *record = block.data() + i * 78;
            std::snprintf(record, 13, "%012llx",
                          static_cast<unsigned long long>(random() & 0xffffffffffffULL));
            for (int j = 0, n = length(random); j < n; ++j)
                record[13 + j] = char(printable(random));
        }
        write_all(fd, block.data(), block.size(), path);
    }
    if (fsync(fd) != 0 || close(fd) != 0)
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

struct timed_run {
    double seconds;
    long peak_kib;
};

// Runs a command and waits for it; the rusage is that child's alone. Its
// stderr (the converter's notice that it created the missing FDDI database)
// is kept beside the work directory and shown only where the command fails.
timed_run run(const std::vector<std::string> &command, const std::string &work)
{
    std::string errors = work + ".stderr";
    std::vector<char *> argv;
    std::vector<std::string> words = command;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        setenv("KORVEL_WORK_PATH", work.c_str(), 1);
        int null = open("/dev/null", O_WRONLY);
        int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || err < 0 || dup2(err, STDERR_FILENO) < 0)
            _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        die("wait4");
    auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "desc_convert_bench: %s failed:\n", command[0].c_str());
        std::ifstream shown(errors);
        std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(shown), {}).c_str());
        std::exit(1);
    }
    return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

struct size_result {
    size_t records;
    int rounds;
    double mib;
    double convert_ms, floor_ms;
    double ratio_median, ratio_min, ratio_max;
    double peak_mib;
};

// The finished text, made once by the converter itself and left in page
// cache for the floor to read.
std::string make_text(const std::string &source, const std::string &scratch)
{
    std::string work = scratch + "/text-work";
    fs::remove_all(work);
    fs::create_directory(work);
    copy_durably(source, work + "/ethernet.desc");
    run({program}, work);
    std::string text = scratch + "/text";
    fs::rename(work + "/ethernet.desc", text);
    fs::remove_all(work);
    return text;
}

size_result measure(size_t records, int rounds, const std::string &scratch)
{
    std::string source = scratch + "/source.desc";
    std::string work = scratch + "/work";
    std::string copy = scratch + "/floor-copy";
    generate(source, records);
    std::string text = make_text(source, scratch);

    std::vector<double> ratios, convert_times, floor_times;
    long peak_kib = 0;
    for (int round = 0; round < rounds; ++round) {
        fs::remove_all(work);
        fs::create_directory(work);
        copy_durably(source, work + "/ethernet.desc");
        fs::remove(copy);
        settle(scratch);

        timed_run convert{}, floor{};
        const std::vector<std::string> floor_command = {"dd",    "if=" + text, "of=" + copy,
                                                        "bs=1M", "conv=fsync", "status=none"};
        // Alternate which goes first, so that neither always has the warmer cache.
        if (round % 2 == 0) {
            convert = run({program}, work);
            settle(scratch);
            floor = run(floor_command, work);
        } else {
            floor = run(floor_command, work);
            settle(scratch);
            convert = run({program}, work);
        }
        ratios.push_back(convert.seconds / floor.seconds);
        convert_times.push_back(convert.seconds * 1000);
        floor_times.push_back(floor.seconds * 1000);
        peak_kib = std::max(peak_kib, convert.peak_kib);
    }
    fs::remove_all(work);
    fs::remove(copy);
    fs::remove(source);
    fs::remove(text);
    return {records,
            rounds,
            records * 78 / 1048576.0,
            median(convert_times),
            median(floor_times),
            median(ratios),
            *std::min_element(ratios.begin(), ratios.end()),
            *std::max_element(ratios.begin(), ratios.end()),
            peak_kib / 1024.0};
}

// A small database's runs take a few milliseconds and vary the most, so it
// gets more rounds: about 3,000,000 records' worth, from 11 to 101.
int rounds_for(size_t records)
{
    return int(std::clamp<size_t>(3000000 / std::max<size_t>(records, 1), 11, 101));
}

std::vector<size_t> parse_sizes(const std::string &list)
{
    std::vector<size_t> sizes;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        sizes.push_back(std::stoull(item));
    return sizes;
}

} // namespace

int main(int argc, char **argv)
{
    program = DESC_CONVERT_BIN;
    std::vector<size_t> sizes = {30000, 1000000, 4000000};
    int rounds = 0; // none given: rounds_for each size
    std::string scratch = fs::temp_directory_path() / "desc_convert_bench";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--records")
            sizes = parse_sizes(value);
        else if (flag == "--rounds")
            rounds = std::max(1, std::atoi(value.c_str()));
        else if (flag == "--dir")
            scratch = value;
        else if (flag == "--bin")
            program = value;
    }
    fs::remove_all(scratch);
    fs::create_directories(scratch);

    std::printf("%10s %7s %9s %16s %9s %13s %15s %9s\n", "records", "rounds", "MiB",
                "desc_convert ms", "floor ms", "ratio median", "ratio min-max", "peak MiB");
    for (size_t records : sizes) {
        size_result r = measure(records, rounds > 0 ? rounds : rounds_for(records), scratch);
        std::printf("%10zu %7d %9.1f %16.1f %9.1f %13.2f %7.2f-%-7.2f %9.1f\n", r.records, r.rounds,
                    r.mib, r.convert_ms, r.floor_ms, r.ratio_median, r.ratio_min, r.ratio_max,
                    r.peak_mib);
        std::fflush(stdout);
    }
    fs::remove_all(scratch);
    return 0;
}
