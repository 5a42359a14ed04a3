/*
 * A TCP relay on loopback that delays everything it forwards by a fixed time
 * in each direction, as a network with that one-way latency would.
 *
 *     relay DELAY_MS TARGET_PORT [TARGET_ADDRESS]
 *
 * Listens on 127.0.0.1 at a port of the system's choice and prints that port
 * on a line of its own once it accepts connections. Every accepted connection
 * is joined to a new connection to TARGET_ADDRESS (default 127.0.0.1) at
 * TARGET_PORT. Each piece read from one side is written to the other side
 * DELAY_MS milliseconds after it was read, in order; a close is passed on the
 * same way (as a half close). A new connection also pays the round trip its
 * handshake would cost on such a network: nothing the client sends reaches
 * the target before two delays have passed since the accept, so the first
 * answer arrives four delays after connecting and every later one two delays
 * after its request. Up to kQueueLimit bytes wait per direction, far more
 * than loopback carries in one delay, so the delay is the only limit on
 * throughput. Each accepted connection is counted on standard error
 * ("connection N"), so a run can tell how many connections a client opened.
 * Runs until it is killed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

enum { kReadSize = 256 * 1024, kQueueLimit = 64 * 1024 * 1024, kMaxEvents = 256 };

struct chunk {
    struct chunk *next;
    uint64_t due; /* CLOCK_MONOTONIC nanoseconds */
    size_t len;   /* 0: the sender closed its side */
    size_t sent;
    char data[];
};

/* One direction of a joined pair: read from `from`, written to `to`. */
struct direction {
    int from, to;
    struct chunk *head, *tail;
    size_t queued;
    int read_done; /* EOF or error seen on `from` */
    int shut;      /* the close was passed on to `to` */
    int blocked;   /* `to` was full: wait for EPOLLOUT */
};

struct pair;

/* What an epoll event names: one socket of a pair. */
struct end {
    struct pair *pair;
    int fd;
    uint32_t events; /* what epoll waits for on fd; 0: not registered */
};

struct pair {
    struct pair *next;
    struct direction up;   /* client -> target */
    struct direction down; /* target -> client */
    struct end client, target;
    uint64_t accepted;
    int dead;
};

static int epoll_fd;
static int timer_fd;
static uint64_t delay_ns;
static struct pair *pairs;
static unsigned long accepted_count;
static char read_buffer[kReadSize];

static uint64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void die(const char *what)
{
    perror(what);
    exit(1);
}

/* The events `e` waits for, from the state of both directions. A socket with
 * nothing to wait for leaves the epoll set, so that a hang-up it reports
 * cannot wake the loop over and over while its last chunks are delayed. */
static void rearm(struct pair *p, struct end *e)
{
    struct direction *reading = e == &p->client ? &p->up : &p->down;
    struct direction *writing = e == &p->client ? &p->down : &p->up;
    uint32_t events = 0;
    if (!reading->read_done && reading->queued < kQueueLimit) events |= EPOLLIN;
    if (writing->blocked) events |= EPOLLOUT;
    if (events == e->events) return;
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = events;
    ev.data.ptr = e;
    int op = events == 0 ? EPOLL_CTL_DEL : e->events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(epoll_fd, op, e->fd, &ev) != 0) die("epoll_ctl");
    e->events = events;
}

static void add_chunk(struct direction *d, const char *data, size_t len, uint64_t due)
{
    struct chunk *c = malloc(sizeof *c + len);
    if (!c) die("malloc");
    c->next = NULL;
    c->due = due;
    c->len = len;
    c->sent = 0;
    if (len) memcpy(c->data, data, len);
    if (d->tail)
        d->tail->next = c;
    else
        d->head = c;
    d->tail = c;
    d->queued += len;
}

/* Reads what `d->from` has; a new connection's first bytes wait for its handshake. */
static void take_input(struct pair *p, struct direction *d)
{
    ssize_t n = read(d->from, read_buffer, sizeof read_buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    uint64_t now = now_ns();
    uint64_t start = d == &p->up && p->accepted + 2 * delay_ns > now ? p->accepted + 2 * delay_ns : now;
    if (n <= 0) {
        d->read_done = 1;
        add_chunk(d, NULL, 0, start + delay_ns);
        return;
    }
    add_chunk(d, read_buffer, (size_t)n, start + delay_ns);
}

/* Writes the chunks that are due; stops at the first that is not, or when `to` is full. */
static void deliver(struct pair *p, struct direction *d, uint64_t now)
{
    d->blocked = 0;
    while (d->head && d->head->due <= now) {
        struct chunk *c = d->head;
        if (c->len == 0) {
            shutdown(d->to, SHUT_WR);
            d->shut = 1;
        } else {
            ssize_t n = write(d->to, c->data + c->sent, c->len - c->sent);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    d->blocked = 1;
                    return;
                }
                p->dead = 1;
                return;
            }
            c->sent += (size_t)n;
            if (c->sent < c->len) continue;
            d->queued -= c->len;
        }
        d->head = c->next;
        if (!d->head) d->tail = NULL;
        free(c);
    }
}

static void free_pair(struct pair *p)
{
    struct direction *ds[2] = {&p->up, &p->down};
    for (int i = 0; i < 2; ++i) {
        while (ds[i]->head) {
            struct chunk *c = ds[i]->head;
            ds[i]->head = c->next;
            free(c);
        }
    }
    close(p->client.fd);
    close(p->target.fd);
    free(p);
}

static void set_no_delay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static void accept_all(int listen_fd, const struct sockaddr_in *target)
{
    for (;;) {
        int client = accept4(listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
            die("accept4");
        }
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (server < 0) die("socket");
        /* Loopback: the connect completes at once, before the socket goes non-blocking. */
        if (connect(server, (const struct sockaddr *)target, sizeof *target) != 0) {
            perror("relay: connect to the target");
            close(server);
            close(client);
            continue;
        }
        struct pair *p = calloc(1, sizeof *p);
        if (!p) die("calloc");
        if (fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK) != 0) die("fcntl");
        set_no_delay(client);
        set_no_delay(server);
        p->client.pair = p;
        p->client.fd = client;
        p->target.pair = p;
        p->target.fd = server;
        p->up.from = client;
        p->up.to = server;
        p->down.from = server;
        p->down.to = client;
        p->accepted = now_ns();
        rearm(p, &p->client);
        rearm(p, &p->target);
        p->next = pairs;
        pairs = p;
        fprintf(stderr, "connection %lu\n", ++accepted_count);
    }
}

/* Arms the timer for the earliest chunk that is not yet due (or disarms it). */
static void arm_timer(uint64_t now)
{
    uint64_t next = 0;
    for (struct pair *p = pairs; p; p = p->next) {
        struct direction *ds[2] = {&p->up, &p->down};
        for (int i = 0; i < 2; ++i) {
            struct chunk *c = ds[i]->head;
            if (c && !ds[i]->blocked && c->due > now && (next == 0 || c->due < next)) next = c->due;
        }
    }
    struct itimerspec its;
    memset(&its, 0, sizeof its);
    if (next) {
        its.it_value.tv_sec = (time_t)(next / 1000000000u);
        its.it_value.tv_nsec = (long)(next % 1000000000u);
    }
    if (timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &its, NULL) != 0) die("timerfd_settime");
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s DELAY_MS TARGET_PORT [TARGET_ADDRESS]\n", argv[0]);
        return 2;
    }
    char *end;
    long delay_ms = strtol(argv[1], &end, 10);
    if (*end || delay_ms < 0 || delay_ms > 10000) {
        fprintf(stderr, "relay: DELAY_MS must be 0 to 10000, not '%s'\n", argv[1]);
        return 2;
    }
    long port = strtol(argv[2], &end, 10);
    if (*end || port < 1 || port > 65535) {
        fprintf(stderr, "relay: TARGET_PORT must be 1 to 65535, not '%s'\n", argv[2]);
        return 2;
    }
    delay_ns = (uint64_t)delay_ms * 1000000u;
    struct sockaddr_in target;
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, argc == 4 ? argv[3] : "127.0.0.1", &target.sin_addr) != 1) {
        fprintf(stderr, "relay: '%s' is no IPv4 address\n", argv[3]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

    int listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) die("socket");
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd, (struct sockaddr *)&local, sizeof local) != 0) die("bind");
    if (listen(listen_fd, 1024) != 0) die("listen");
    socklen_t len = sizeof local;
    if (getsockname(listen_fd, (struct sockaddr *)&local, &len) != 0) die("getsockname");

    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll_fd < 0 || timer_fd < 0) die("epoll_create1/timerfd_create");
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.ptr = NULL; /* the listening socket */
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev) != 0) die("epoll_ctl");
    ev.data.ptr = &timer_fd;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, timer_fd, &ev) != 0) die("epoll_ctl");

    printf("%d\n", ntohs(local.sin_port));
    fflush(stdout);

    struct epoll_event events[kMaxEvents];
    for (;;) {
        int n = epoll_wait(epoll_fd, events, kMaxEvents, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("epoll_wait");
        }
        for (int i = 0; i < n; ++i) {
            void *what = events[i].data.ptr;
            if (what == NULL) {
                accept_all(listen_fd, &target);
            } else if (what == &timer_fd) {
                uint64_t expirations;
                if (read(timer_fd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) die("read timerfd");
            } else {
                struct end *e = what;
                struct pair *p = e->pair;
                if (p->dead) continue;
                struct direction *reading = e == &p->client ? &p->up : &p->down;
                if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !reading->read_done) take_input(p, reading);
            }
        }
        /* Everything due goes out; the sockets' interest follows the queues. */
        uint64_t now = now_ns();
        for (struct pair **link = &pairs; *link;) {
            struct pair *p = *link;
            if (!p->dead) deliver(p, &p->up, now);
            if (!p->dead) deliver(p, &p->down, now);
            if (p->dead || (p->up.shut && p->down.shut)) {
                *link = p->next;
                free_pair(p);
                continue;
            }
            rearm(p, &p->client);
            rearm(p, &p->target);
            link = &p->next;
        }
        arm_timer(now);
    }
}
