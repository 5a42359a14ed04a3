// The threads that hash a check's files: tasks handed over in order and
// waited for in order, so that their results can be applied as if one
// thread had done them one after another.  Internal.
#ifndef UPD_UPDATE_HASH_POOL_H
#define UPD_UPDATE_HASH_POOL_H

#include <stddef.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "update/digest.h"

namespace upd {

class HashPool {
public:
    // One piece of work; run is called once per submit, on one of the
    // pool's threads (the caller's among them), with that thread's buffer.
    class Task {
    public:
        virtual void run(HashBlock *block) = 0;

    protected:
        Task() = default;
        ~Task() = default;

    private:
        friend class HashPool;
        bool m_done = true;
    };

    // threads hashing threads in all, the caller's one of them: threads - 1
    // are started (fewer if the system refuses some; then the caller does
    // more of the work).  At most window tasks are outstanding at once.
    HashPool(unsigned threads, size_t window);
    // Joins the threads.  The caller waits for every task it submitted
    // before the pool goes.
    ~HashPool();
    HashPool(const HashPool &) = delete;
    HashPool &operator=(const HashPool &) = delete;

    size_t window() const { return m_queue.size(); }

    // Hands task over.  The caller keeps it alive and does not touch it until
    // wait(task) returns, and never has more than window() tasks
    // outstanding (submitted and not yet waited for).
    void submit(Task *task);
    // Returns once task has run; meanwhile the caller runs waiting tasks
    // itself, with block as its buffer.
    void wait(Task *task, HashBlock *block);

private:
    void work();
    Task *take();  // with m_lock held: the oldest task not started, or null

    std::mutex m_lock;
    std::condition_variable m_work;  // a task was queued, or the pool stops
    std::condition_variable m_done;  // a task the caller waits for has run
    std::vector<Task *> m_queue;     // ring of window slots
    size_t m_first = 0;              // oldest queued task
    size_t m_count = 0;              // queued tasks
    unsigned m_idle = 0;             // threads waiting on m_work
    const Task *m_awaited = nullptr;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

}  // namespace upd

#endif
