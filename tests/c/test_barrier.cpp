// The layout optimiser's abortable barrier: completion, reuse over many
// generations, and abort with and without sleepers. Meant to run under
// ThreadSanitizer as well as plain.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "check.h"
#include "umap_barrier.h"

namespace {

struct snapshot {
    int count, generation, aborted;
};

snapshot peek(trovak_barrier_t *b) {
    pthread_mutex_lock(&b->mtx);
    const snapshot s{b->count, b->generation, b->aborted};
    pthread_mutex_unlock(&b->mtx);
    return s;
}

void pause_briefly() {
    const timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
}

// Blocks until `k` members have arrived in the current generation.
void await_arrivals(trovak_barrier_t *b, int k) {
    while (peek(b).count < k) pause_briefly();
}

struct waiter {
    trovak_barrier_t *b;
    int result;
    std::atomic<bool> left{false};
};

void *wait_once(void *p) {
    auto *w = static_cast<waiter *>(p);
    w->result = trovak_barrier_wait(w->b);
    w->left = true;
    return nullptr;
}

void test_party_of_one() {
    trovak_barrier_t b;
    trovak_barrier_init(&b, 1);
    for (int g = 1; g <= 5; g++) {
        CHECK(trovak_barrier_wait(&b) == 0, "party of 1: wait %d", g);
        const snapshot s = peek(&b);
        CHECK(s.generation == g && s.count == 0, "party of 1: generation %d count %d", s.generation,
              s.count);
    }
    trovak_barrier_destroy(&b);
}

void test_abort_without_waiters() {
    trovak_barrier_t b;
    trovak_barrier_init(&b, 3);
    trovak_barrier_abort(&b);
    // The party is 3 and nobody else arrives: a wait that counted itself would block forever.
    for (int i = 0; i < 4; i++) CHECK(trovak_barrier_wait(&b) != 0, "wait after abort returned 0");
    const snapshot s = peek(&b);
    CHECK(s.count == 0 && s.generation == 0 && s.aborted, "after abort: count %d generation %d",
          s.count, s.generation);
    trovak_barrier_destroy(&b);
}

// Waiters look again for a while before they sleep: an abort at once meets
// them looking, one after `delay_ms` meets them asleep on the condition.
void test_abort_wakes_sleepers(int delay_ms) {
    constexpr int party = 4, sleepers = 3;
    trovak_barrier_t b;
    trovak_barrier_init(&b, party);
    pthread_t threads[sleepers];
    waiter w[sleepers];
    for (int i = 0; i < sleepers; i++) {
        w[i].b = &b;
        pthread_create(&threads[i], nullptr, wait_once, &w[i]);
    }
    await_arrivals(&b, sleepers);
    for (int ms = 0; ms < delay_ms; ms++) pause_briefly();
    trovak_barrier_abort(&b);
    for (int i = 0; i < sleepers; i++) {
        pthread_join(threads[i], nullptr);
        CHECK(w[i].result != 0, "sleeper %d released with 0", i);
    }
    const snapshot s = peek(&b);
    CHECK(s.count == sleepers && s.generation == 0, "broken generation: count %d generation %d",
          s.count, s.generation);
    CHECK(trovak_barrier_wait(&b) != 0, "late arrival after abort");
    trovak_barrier_destroy(&b);
}

// A wake-up that changes neither generation nor abort must not release a sleeper.
void test_spurious_wakeup_absorbed() {
    trovak_barrier_t b;
    trovak_barrier_init(&b, 2);
    pthread_t thread;
    waiter w;
    w.b = &b;
    pthread_create(&thread, nullptr, wait_once, &w);
    await_arrivals(&b, 1);
    for (int i = 0; i < 10; i++) {
        pthread_mutex_lock(&b.mtx);
        pthread_cond_broadcast(&b.cond);
        pthread_mutex_unlock(&b.mtx);
        pause_briefly();
    }
    CHECK(!w.left, "sleeper left after a spurious wake-up");
    CHECK(trovak_barrier_wait(&b) == 0, "second member");
    pthread_join(thread, nullptr);
    CHECK(w.result == 0, "sleeper released with %d", w.result);
    trovak_barrier_destroy(&b);
}

constexpr int kMembers = 4;
constexpr int kGenerations = 2000;

struct member {
    trovak_barrier_t *b;
    int *slots;
    int id;
    int errors;
};

// Each round writes its own slot, meets, reads every slot, meets again: the
// same two-phase pattern as the optimiser. A member that passed a generation
// early or twice would read a stale or a future round number.
void *member_body(void *p) {
    auto *m = static_cast<member *>(p);
    for (int round = 0; round < kGenerations; round++) {
        m->slots[m->id] = round;
        if (trovak_barrier_wait(m->b) != 0) m->errors++;
        for (int i = 0; i < kMembers; i++)
            if (m->slots[i] != round) m->errors++;
        if (trovak_barrier_wait(m->b) != 0) m->errors++;
    }
    return nullptr;
}

void test_many_generations() {
    trovak_barrier_t b;
    trovak_barrier_init(&b, kMembers);
    int slots[kMembers] = {};
    pthread_t threads[kMembers];
    member m[kMembers];
    for (int i = 0; i < kMembers; i++) {
        m[i] = member{&b, slots, i, 0};
        pthread_create(&threads[i], nullptr, member_body, &m[i]);
    }
    for (int i = 0; i < kMembers; i++) {
        pthread_join(threads[i], nullptr);
        CHECK(m[i].errors == 0, "member %d saw %d errors", i, m[i].errors);
    }
    const snapshot s = peek(&b);
    CHECK(s.generation == 2 * kGenerations && s.count == 0 && !s.aborted,
          "after the run: generation %d count %d", s.generation, s.count);
    trovak_barrier_destroy(&b);
}

}  // namespace

int main() {
    // A broken barrier shows as a hang; turn it into a failure.
    alarm(60);
    test_party_of_one();
    test_abort_without_waiters();
    test_abort_wakes_sleepers(0);
    test_abort_wakes_sleepers(50);
    test_spurious_wakeup_absorbed();
    test_many_generations();
    return check_summary("test_barrier");
}
