/* Takes a seat, holds it, and gives it back: what an application does with
 * libnivralic, plus a line for everything that happens, for scripts.
 *
 *   nivralic-example-c [--wait S] [--hold S] [--idle S] [--user U] [--host H] [--ca FILE]
 *                      SERVERS PRODUCT VERSION
 *
 * SERVERS "" finds the servers. Holds the seat for --hold seconds (default:
 * until stdin closes), or until the server ends the lease. --idle tells the
 * server the user has been idle that long. Exit status: 0
 * after a release, 2 when denied, 3 when the lease ended while held, 1 on
 * any other error. */
#include <nivralic/nivralic.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

static atomic_int lease_ended;

/* Runs on the library's thread: says what happened, and returns at once. */
static void on_event(nivralic_lease *lease, nivralic_event event, int code, const char *message, void *user_data)
{
    (void)lease;
    (void)user_data;
    const char *what = event == NIVRALIC_EVENT_RESUMED ? "resumed" : event == NIVRALIC_EVENT_ENDED ? "ended" : "lost";
    printf("%s %s: %s\n", what, nivralic_code_name(code), message);
    fflush(stdout);
    if (event != NIVRALIC_EVENT_RESUMED)
        atomic_store(&lease_ended, 1);
}

#ifdef _WIN32
/* Windows cannot wait on a pipe with a time-out: there the lease's end is
 * seen once stdin closes. */
static int input_closed(void)
{
    return getchar() == EOF;
}

static void pause_briefly(void)
{
    Sleep(100);
}
#else
static int input_closed(void)
{
    struct pollfd input = {0, POLLIN, 0};
    char buffer[256];
    return poll(&input, 1, 100) > 0 && read(0, buffer, sizeof buffer) <= 0;
}

static void pause_briefly(void)
{
    usleep(100 * 1000);
}
#endif

/* Until stdin closes, hold_seconds pass, or the lease ends. */
static void hold(int hold_seconds)
{
    const time_t until = hold_seconds >= 0 ? time(NULL) + hold_seconds : 0;
    while (!atomic_load(&lease_ended) && (hold_seconds < 0 || time(NULL) < until)) {
        if (hold_seconds >= 0)
            pause_briefly();
        else if (input_closed())
            return;
    }
}

int main(int argc, char **argv)
{
    nivralic_options options;
    memset(&options, 0, sizeof options);
    options.callback = on_event;
    int hold_seconds = -1;
    int idle_seconds = -1;
    const char *ca_file = NULL;
    int arg = 1;
    for (; arg + 1 < argc && strncmp(argv[arg], "--", 2) == 0; arg += 2) {
        if (strcmp(argv[arg], "--wait") == 0)
            options.wait_seconds = atoi(argv[arg + 1]);
        else if (strcmp(argv[arg], "--hold") == 0)
            hold_seconds = atoi(argv[arg + 1]);
        else if (strcmp(argv[arg], "--idle") == 0)
            idle_seconds = atoi(argv[arg + 1]);
        else if (strcmp(argv[arg], "--user") == 0)
            options.user = argv[arg + 1];
        else if (strcmp(argv[arg], "--host") == 0)
            options.host = argv[arg + 1];
        else if (strcmp(argv[arg], "--ca") == 0)
            ca_file = argv[arg + 1];
        else
            break;
    }
    if (argc - arg != 3) {
        fprintf(stderr, "usage: %s [--wait S] [--hold S] [--idle S] [--user U] [--host H] [--ca FILE] SERVERS PRODUCT VERSION\n",
                argv[0]);
        return 1;
    }
    char error[512];
    nivralic_client *client = nivralic_client_new(argv[arg], error, sizeof error);
    if (!client) {
        fprintf(stderr, "no client: %s\n", error);
        return 1;
    }
    if (ca_file && nivralic_client_set_tls(client, ca_file, NULL, NULL) != NIVRALIC_OK) {
        fprintf(stderr, "TLS: %s\n", nivralic_last_message());
        nivralic_client_free(client);
        return 1;
    }

    nivralic_lease *lease = NULL;
    const int code = nivralic_acquire(client, argv[arg + 1], argv[arg + 2], &options, &lease);
    if (code != NIVRALIC_OK) {
        printf("denied %s: %s", nivralic_code_name(code), nivralic_last_message());
        if (nivralic_retry_after() > 0)
            printf(" (retry after %d s)", nivralic_retry_after());
        printf("\n");
        nivralic_client_free(client);
        return code < NIVRALIC_INVALID_ARGUMENT ? 2 : 1;
    }
    printf("granted %s\n", nivralic_lease_id(lease));
    if (nivralic_lease_borrowed_until(lease) > 0)
        printf("borrowed until %lld\n", nivralic_lease_borrowed_until(lease));
    fflush(stdout);
    if (idle_seconds >= 0)
        nivralic_lease_set_idle(lease, idle_seconds);

    hold(hold_seconds);
    const int ended = nivralic_lease_status(lease);
    const int released = nivralic_release(lease);
    printf("released %s\n", nivralic_code_name(released));
    nivralic_client_free(client);
    return ended == NIVRALIC_OK ? 0 : 3;
}
