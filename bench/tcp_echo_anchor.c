/* The floor for one request and its answer over loopback TCP: a plain
 * blocking echo server and client, as little as two peers can do.
 *
 *   tcp_echo_anchor threads|processes BYTES COUNT
 *
 * The client sends BYTES bytes, the server reads them whole and sends them
 * back, the client reads them whole; COUNT such round trips, one at a time.
 * "threads": server and client are two threads of this process (as the
 * daemon's runtime and the desktop's are in the benchmark); "processes":
 * the server is a child process. Both sockets have TCP_NODELAY, as ours do.
 * Prints the median round trip in nanoseconds, after 200 rounds not
 * counted; exits non-zero on any failure. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { WARM_UP = 200, MOST_BYTES = 4096 };

static size_t message_bytes;

static int full_io(int fd, char* data, size_t size, int sending) {
  while (size > 0) {
    ssize_t n = sending ? send(fd, data, size, MSG_NOSIGNAL) : recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

static void no_delay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

/* Echoes messages on the first connection of `listener` until it ends. */
static void* serve(void* arg) {
  int listener = *(int*)arg;
  int fd = accept(listener, NULL, NULL);
  if (fd < 0) return NULL;
  no_delay(fd);
  char buffer[MOST_BYTES];
  while (full_io(fd, buffer, message_bytes, 0) == 0 && full_io(fd, buffer, message_bytes, 1) == 0) {
  }
  close(fd);
  return NULL;
}

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int by_value(const void* a, const void* b) {
  long long x = *(const long long*)a, y = *(const long long*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s threads|processes BYTES COUNT\n", argv[0]);
    return 2;
  }
  int threads = strcmp(argv[1], "threads") == 0;
  if (!threads && strcmp(argv[1], "processes") != 0) return 2;
  message_bytes = (size_t)strtoul(argv[2], NULL, 10);
  long count = strtol(argv[3], NULL, 10);
  if (message_bytes == 0 || message_bytes > MOST_BYTES || count <= 0) return 2;

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, (struct sockaddr*)&address, &length) != 0)
    return 1;

  pthread_t server_thread;
  pid_t server_process = -1;
  if (threads) {
    if (pthread_create(&server_thread, NULL, serve, &listener) != 0) return 1;
  } else {
    server_process = fork();
    if (server_process < 0) return 1;
    if (server_process == 0) {
      serve(&listener);
      _exit(0);
    }
  }

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
  no_delay(fd);
  char message[MOST_BYTES];
  memset(message, 'x', message_bytes);
  long long* samples = malloc(sizeof(long long) * (size_t)count);
  if (!samples) return 1;
  int failed = 0;
  for (long i = 0; i < WARM_UP + count && !failed; ++i) {
    long long start = now_ns();
    failed = full_io(fd, message, message_bytes, 1) || full_io(fd, message, message_bytes, 0);
    if (i >= WARM_UP) samples[i - WARM_UP] = now_ns() - start;
  }
  close(fd);
  if (threads) {
    pthread_join(server_thread, NULL);
  } else {
    int status = 0;
    waitpid(server_process, &status, 0);
  }
  if (failed) return 1;
  qsort(samples, (size_t)count, sizeof samples[0], by_value);
  printf("%lld\n", samples[count / 2]);
  free(samples);
  return 0;
}
