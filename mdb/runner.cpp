/*
 * Hands work from any thread to the thread that runs a libev loop. A post wraps the function and
 * its argument in a heap record, puts that into a fixed ring under the mutex and wakes the loop
 * through an async watcher, whose handler then drains the ring in posting order. The ring owns a
 * record once it is queued: it is freed after it ran or, unrun, when the runner is destroyed.
 */
#include <ev.h>
#include <pthread.h>

#include <cstdlib>

#include "mdb/internal.h"
#include "mdb/mdb.h"

struct mdb_job_runner {
  mdb_queue_t queue;
  pthread_mutex_t mutex;  // guards queue
  ev_async async;
  mdb_job_runner_t* self;
  struct ev_loop* loop;
};

namespace {

struct Job {
  mdb_job_function_t function;
  void* data;
};

Job* popJob(mdb_job_runner_t* runner) {
  pthread_mutex_lock(&runner->mutex);
  auto* job = static_cast<Job*>(mdb_queue_pop(&runner->queue));
  pthread_mutex_unlock(&runner->mutex);
  return job;
}

void onAsync(struct ev_loop*, ev_async* watcher, int) {
  tidewire::runPendingJobs(static_cast<mdb_job_runner_t*>(watcher->data));
}

}  // namespace

namespace tidewire {

// Without the runner lock held, so that a job may post further jobs.
void runPendingJobs(mdb_job_runner_t* runner) {
  // Drains until empty, because libev may merge several sends into one wake-up. Jobs posted by a
  // running job are taken in the same pass.
  while (Job* job = popJob(runner)) {
    if (job->function != nullptr) job->function(job->data);
    std::free(job);
  }
}

}  // namespace tidewire

extern "C" {

mdb_queue_t* mdb_queue_create(void) { return static_cast<mdb_queue_t*>(std::calloc(1, sizeof(mdb_queue_t))); }

void mdb_queue_destroy(mdb_queue_t** queue) {
  if (queue != nullptr) std::free(*queue);
}

// Returns 1 when stored, 0 for a null or full queue. The count tells full from empty, since
// read_index equals write_index in both cases.
int mdb_queue_push(mdb_queue_t* queue, void* item) {
  if (queue == nullptr || queue->count == MDB_QUEUE_CAPACITY) return 0;
  queue->items[queue->write_index] = item;
  queue->write_index = (queue->write_index + 1) % MDB_QUEUE_CAPACITY;
  ++queue->count;
  return 1;
}

void* mdb_queue_pop(mdb_queue_t* queue) {
  if (queue == nullptr || queue->count == 0) return nullptr;
  void* item = queue->items[queue->read_index];
  queue->items[queue->read_index] = nullptr;
  queue->read_index = (queue->read_index + 1) % MDB_QUEUE_CAPACITY;
  --queue->count;
  return item;
}

mdb_job_runner_t* mdb_job_runner_create(struct ev_loop* loop) {
  if (loop == nullptr) return nullptr;
  auto* runner = static_cast<mdb_job_runner_t*>(std::calloc(1, sizeof(mdb_job_runner_t)));
  if (runner == nullptr) return nullptr;
  if (pthread_mutex_init(&runner->mutex, nullptr) != 0) {
    std::free(runner);
    return nullptr;
  }
  runner->self = runner;
  runner->loop = loop;
  ev_async_init(&runner->async, onAsync);
  runner->async.data = runner;
  ev_async_start(loop, &runner->async);
  return runner;
}

int mdb_job_runner_post(mdb_job_runner_t* runner, mdb_job_function_t function, void* data) {
  if (runner == nullptr) return 0;
  auto* job = static_cast<Job*>(std::malloc(sizeof(Job)));
  if (job == nullptr) return 0;
  job->function = function;
  job->data = data;
  pthread_mutex_lock(&runner->mutex);
  const int queued = mdb_queue_push(&runner->queue, job);
  pthread_mutex_unlock(&runner->mutex);
  if (!queued) {
    // Refused: nobody else will free it.
    std::free(job);
    return 0;
  }
  // Sent after the push, so that the woken handler finds the job. ev_async_send may be called from
  // a thread other than the loop's.
  ev_async_send(runner->loop, &runner->async);
  return 1;
}

// Call it where the loop may be touched and with no post under way: the ring is emptied here
// without the mutex.
void mdb_job_runner_destroy(mdb_job_runner_t** runner) {
  if (runner == nullptr || *runner == nullptr) return;
  mdb_job_runner_t* r = *runner;
  ev_async_stop(r->loop, &r->async);
  while (void* job = mdb_queue_pop(&r->queue)) std::free(job);
  pthread_mutex_destroy(&r->mutex);
  std::free(r);
  *runner = nullptr;
}

}  // extern "C"
