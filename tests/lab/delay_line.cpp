// A delay line for the namespace labs, where the kernel has no netem.
//
//   tarn-delayline DEV:DELAY_US[:RATE_KBIT[:QUEUE_BYTES]] ...
//
// Each argument makes one TUN device (no packet information header) and one
// thread. Every packet the kernel routes into the device is read, held for the
// one-way delay and written back into the same device, so that the kernel
// routes it on as if it had arrived there. A lab gives each direction its own
// device by policy routing on the incoming interface.
//
// With a rate, packets leave a FIFO at that rate first (serialised one after
// the other) and the delay runs from their departure; QUEUE_BYTES bounds what
// waits in that FIFO (tail drop, default 1 MiB). Without a rate the delay
// alone applies.
//
// Prints "ready" once every device is up; on SIGINT or SIGTERM prints one JSON
// line of counters per device and exits.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kSlotBytes = 2048;            // larger than the labs' MTU of 1500
constexpr size_t kSlots = 65536;               // 128 MiB at most in flight: 2 Gbit/s for 0.5 s
constexpr int64_t kDefaultQueueBytes = 1 << 20;
constexpr int64_t kMaxDelayUs = 10'000'000;
constexpr int kBatch = 64;
constexpr int64_t kEarlyNs = 50'000;

std::atomic<bool> stopping{false};

int64_t NowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Setting {
    std::string dev;
    int64_t delay_ns = 0;
    int64_t rate_kbit = 0;  // 0: no rate limit
    int64_t queue_bytes = kDefaultQueueBytes;
};

struct Counters {
    uint64_t packets = 0, bytes = 0, dropped_queue = 0, dropped_full = 0, oversize = 0, write_errors = 0;
    int64_t max_late_ns = 0;  // how far behind its due time a packet left, at worst
};

bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t& out)
{
    if (text.empty() || text.size() > 12)
        return false;
    char* end = nullptr;
    long long value = strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

bool ParseSetting(const char* argument, Setting& setting)
{
    std::vector<std::string> parts;
    std::string rest = argument;
    for (size_t at; (at = rest.find(':')) != std::string::npos;) {
        parts.push_back(rest.substr(0, at));
        rest.erase(0, at + 1);
    }
    parts.push_back(rest);
    if (parts.size() < 2 || parts.size() > 4 || parts[0].empty() || parts[0].size() >= IFNAMSIZ)
        return false;
    setting.dev = parts[0];
    int64_t delay_us = 0;
    if (!ParseNumber(parts[1], 0, kMaxDelayUs, delay_us))
        return false;
    setting.delay_ns = delay_us * 1000;
    if (parts.size() > 2 && !ParseNumber(parts[2], 0, 100'000'000, setting.rate_kbit))
        return false;
    if (parts.size() > 3 && !ParseNumber(parts[3], 1500, int64_t(kSlots) * 1500, setting.queue_bytes))
        return false;
    return true;
}

int OpenTun(const std::string& name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (ioctl(fd, TUNSETIFF, &request) < 0 || fcntl(fd, F_SETFL, O_NONBLOCK) < 0) {
        close(fd);
        return -1;
    }
    // Up, so that the lab's routes may point at it.
    int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool up = control >= 0 && ioctl(control, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(control, SIOCSIFFLAGS, &request) == 0;
    if (control >= 0)
        close(control);
    if (!up) {
        close(fd);
        return -1;
    }
    return fd;
}

// One direction: a ring of fixed slots, each packet with the time it is due.
class Line {
  public:
    Line(const Setting& setting, int fd) : setting_(setting), fd_(fd), data_(kSlots * kSlotBytes), due_(kSlots), size_(kSlots)
    {
    }

    void Run()
    {
        int64_t next_departure = 0;
        while (!stopping.load(std::memory_order_relaxed)) {
            int64_t now = NowNs();
            Release(now);
            int64_t wait_ns = count_ ? due_[head_] - now : 100'000'000;
            // A timer wake-up comes some tens of microseconds late: sleep until shortly
            // before the due time, then poll without waiting.
            wait_ns = wait_ns > kEarlyNs ? wait_ns - kEarlyNs : 0;
            pollfd descriptor{fd_, POLLIN, 0};
            timespec timeout{time_t(wait_ns / 1'000'000'000), long(wait_ns % 1'000'000'000)};
            if (ppoll(&descriptor, 1, &timeout, nullptr) <= 0 || !(descriptor.revents & POLLIN))
                continue;
            for (int i = 0; i < kBatch; ++i)
                if (!Take(next_departure))
                    break;
        }
    }

    const Counters& counters() const { return counters_; }

  private:
    bool Take(int64_t& next_departure)
    {
        uint8_t scratch[kSlotBytes];
        size_t tail = (head_ + count_) % kSlots;
        uint8_t* slot = count_ < kSlots ? &data_[tail * kSlotBytes] : scratch;
        ssize_t n = read(fd_, slot, kSlotBytes);
        if (n <= 0)
            return false;
        int64_t now = NowNs();
        if (size_t(n) >= kSlotBytes) {
            ++counters_.oversize;
            return true;
        }
        if (slot == scratch) {
            ++counters_.dropped_full;
            return true;
        }
        int64_t due = now + setting_.delay_ns;
        if (setting_.rate_kbit > 0) {
            // Bytes still waiting to be serialised, from how far ahead the FIFO runs.
            int64_t start = next_departure > now ? next_departure : now;
            int64_t backlog = (start - now) * setting_.rate_kbit / 8'000'000;
            if (backlog + n > setting_.queue_bytes) {
                ++counters_.dropped_queue;
                return true;
            }
            next_departure = start + int64_t(n) * 8'000'000 / setting_.rate_kbit;
            due = next_departure + setting_.delay_ns;
        }
        due_[tail] = due;
        size_[tail] = uint16_t(n);
        ++count_;
        ++counters_.packets;
        counters_.bytes += uint64_t(n);
        return true;
    }

    void Release(int64_t now)
    {
        while (count_ && due_[head_] <= now) {
            int64_t late = now - due_[head_];
            if (late > counters_.max_late_ns)
                counters_.max_late_ns = late;
            if (write(fd_, &data_[head_ * kSlotBytes], size_[head_]) < 0)
                ++counters_.write_errors;
            head_ = (head_ + 1) % kSlots;
            --count_;
        }
    }

    Setting setting_;
    int fd_;
    std::vector<uint8_t> data_;
    std::vector<int64_t> due_;
    std::vector<uint16_t> size_;
    size_t head_ = 0, count_ = 0;
    Counters counters_;
};

void OnSignal(int)
{
    stopping.store(true);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s DEV:DELAY_US[:RATE_KBIT[:QUEUE_BYTES]] ...\n", argv[0]);
        return 2;
    }
    std::vector<Setting> settings(size_t(argc - 1));
    for (int i = 1; i < argc; ++i)
        if (!ParseSetting(argv[i], settings[size_t(i - 1)])) {
            fprintf(stderr, "bad setting: %s\n", argv[i]);
            return 2;
        }
    // The default slack of 50 us would add up on every hold.
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    // Real-time priority (where allowed): on a busy machine an ordinary thread wakes
    // milliseconds late, which would add to the delay. The kernel's real-time
    // throttling still leaves the rest of the machine its share.
    sched_param priority{};
    priority.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0)
        setpriority(PRIO_PROCESS, 0, -15);
    struct sigaction action{};
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    std::vector<int> fds;
    for (const Setting& setting : settings) {
        int fd = OpenTun(setting.dev);
        if (fd < 0) {
            fprintf(stderr, "cannot open TUN device %s: %s\n", setting.dev.c_str(), strerror(errno));
            return 1;
        }
        fds.push_back(fd);
    }
    std::vector<std::unique_ptr<Line>> lines;
    for (size_t i = 0; i < settings.size(); ++i)
        lines.push_back(std::make_unique<Line>(settings[i], fds[i]));
    std::vector<std::thread> threads;
    for (auto& line : lines)
        threads.emplace_back([&line] { line->Run(); });
    printf("ready\n");
    fflush(stdout);
    for (auto& thread : threads)
        thread.join();
    for (size_t i = 0; i < lines.size(); ++i) {
        const Counters& c = lines[i]->counters();
        printf("{\"dev\":\"%s\",\"packets\":%llu,\"bytes\":%llu,\"dropped_queue\":%llu,\"dropped_full\":%llu,"
               "\"oversize\":%llu,\"write_errors\":%llu,\"max_late_us\":%lld}\n",
               settings[i].dev.c_str(), (unsigned long long)c.packets, (unsigned long long)c.bytes,
               (unsigned long long)c.dropped_queue, (unsigned long long)c.dropped_full,
               (unsigned long long)c.oversize, (unsigned long long)c.write_errors,
               (long long)(c.max_late_ns / 1000));
        close(fds[i]);
    }
    return 0;
}
