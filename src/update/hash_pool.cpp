// The check's hashing threads.
#include "update/hash_pool.h"

#include <system_error>

// At least one slot is kept because ring positions are taken modulo the queue size. With threads 4
// the loop starts 3; with 0 or 1 it starts none, and tasks run inside wait.
upd::HashPool::HashPool(unsigned threads, size_t window) : m_queue(window > 0 ? window : 1, nullptr)
{
    // A thread that cannot be started leaves its share to the others.
    try {
        m_threads.reserve(threads > 1 ? threads - 1 : 0);
        for (unsigned i = 1; i < threads; ++i) m_threads.emplace_back(&HashPool::work, this);
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
}

upd::HashPool::~HashPool()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_work.notify_all();
    // A worker tests m_stop only when take finds nothing, so tasks still queued are run before the
    // join ends.
    for (std::thread &thread : m_threads) thread.join();
}

upd::HashPool::Task *upd::HashPool::take()
{
    if (m_count == 0) return nullptr;
    Task *task = m_queue[m_first];
    m_first = (m_first + 1) % m_queue.size();
    --m_count;
    return task;
}

void upd::HashPool::submit(Task *task)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        task->m_done = false;
        // The slot after the newest task, wrapping round: with 4 slots, m_first 3 and m_count 2,
        // it is (3 + 2) % 4 = 1.
        m_queue[(m_first + m_count) % m_queue.size()] = task;
        ++m_count;
        // Busy workers need no signal: they call take again under the lock before they sleep.
        wake = m_idle > 0;
    }
    if (wake) m_work.notify_one();
}

void upd::HashPool::wait(Task *task, HashBlock *block)
{
    std::unique_lock<std::mutex> hold(m_lock);
    while (!task->m_done) {
        if (Task *next = take()) {
            // The lock is dropped while a task runs, so workers can take and finish others
            // meanwhile. The task run here may be the awaited one or another.
            hold.unlock();
            next->run(block);
            hold.lock();
            next->m_done = true;
            continue;
        }
        // Started by another thread: its end is signalled.
        m_awaited = task;
        // The loop tests m_done again after waking, so a spurious wake does no harm. m_awaited
        // holds one task, so only one thread may wait at a time.
        m_done.wait(hold);
    }
    m_awaited = nullptr;
}

void upd::HashPool::work()
{
    HashBlock block;
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        Task *task = take();
        if (!task) {
            if (m_stop) return;
            ++m_idle;
            m_work.wait(hold);
            --m_idle;
            continue;
        }
        hold.unlock();
        task->run(&block);
        hold.lock();
        task->m_done = true;
        if (m_awaited == task) m_done.notify_one();
    }
}
