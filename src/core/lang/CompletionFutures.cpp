#include "core/lang/CompletionFutures.hpp"

#include "logging/TavoroLoggers.hpp"

namespace kelpforge::core::lang {

using logging::Level;

logging::TavoroLogger& CompletionFutures::logger() {
    static std::shared_ptr<logging::TavoroLogger> instance =
        logging::TavoroLoggers::getLogger("io.tavoro.kelpforge.core.lang.CompletionFutures");
    return *instance;
}

void CompletionFutures::logAggregation(size_t count, uintptr_t id) {
    logger().finest([&] {
        return "Aggregating " + std::to_string(count) +
               " promises, aggregation id=" + std::to_string(id);
    });
}

void CompletionFutures::logResult(uintptr_t id, const std::exception_ptr& error,
                                  const std::string& result) {
    logger().finest([&] {
        std::string errorText =
            error ? util::errors::typeName(error) + ": " + util::errors::message(error) : "null";
        return "Got result, aggregation id=" + std::to_string(id) + ", error=" + errorText +
               ", result=" + result;
    });
}

std::exception_ptr
CompletionFutures::joinFailures(const std::vector<std::exception_ptr>& failures) {
    // A join of joins would repeat one failure once per level (the message, then the same
    // message attached): a single failure that is already an invalid-state error is the join.
    if (failures.size() == 1) {
        try {
            std::rethrow_exception(failures.front());
        } catch (const util::InvalidStateError&) {
            return failures.front();
        } catch (...) {
        }
    }
    std::string message;
    for (size_t i = 0; i < failures.size(); ++i) {
        if (i > 0) {
            message += '\n';
        }
        message += util::errors::messageOrType(failures[i]);
    }
    util::InvalidStateError joined(message);
    for (const auto& failure : failures) {
        joined.addSuppressed(failure);
    }
    return std::make_exception_ptr(std::move(joined));
}

namespace {

// One chain run. Steps that complete synchronously are handled in a loop, so a long chain of
// already-complete steps does not grow the stack.
struct ChainRun {
    std::vector<CompletionFutures::Step> steps;
    size_t next = 0;
    bool stopOnError = false;
    int recoveries = 0; // failed steps whose failure the rest of the chain took over
    bool finished = false;
    Promise<bool> result;

    bool hasNext() const { return next < steps.size(); }

    void fail(std::exception_ptr error) {
        for (int i = 0; i < recoveries; ++i) {
            CompletionFutures::logger().log(Level::SEVERE, util::errors::message(error), error);
        }
        finished = true;
        result.fail(std::move(error));
    }

    // Takes the outcome of one step; false once the chain is settled.
    bool accept(const std::exception_ptr& error) {
        if (!error) {
            return true;
        }
        CompletionFutures::logger().log(Level::FINEST, util::errors::message(error), error);
        if (stopOnError || !hasNext()) {
            fail(error);
            return false;
        }
        ++recoveries;
        return true;
    }
};

void advance(const std::shared_ptr<ChainRun>& run) {
    while (true) {
        if (!run->hasNext()) {
            run->finished = true;
            run->result.complete(true);
            return;
        }
        auto& factory = run->steps[run->next++];
        Future<Unit> stage;
        try {
            stage = factory();
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            if (run->stopOnError || !run->hasNext()) {
                run->fail(std::current_exception());
                return;
            }
            continue;
        }
        factory = nullptr;
        // 0: pending; 1: the step completed while this loop was still here; 2: the loop left.
        auto handoff = std::make_shared<std::atomic<int>>(0);
        stage.onComplete([run, handoff](const Unit*, std::exception_ptr error) {
            bool goOn = run->accept(error);
            int expected = 0;
            if (handoff->compare_exchange_strong(expected, 1)) {
                return;
            }
            if (goOn) {
                advance(run);
            }
        });
        int expected = 0;
        if (handoff->compare_exchange_strong(expected, 2)) {
            return;
        }
        if (run->finished) {
            return;
        }
    }
}

} // namespace

Future<bool> CompletionFutures::chain(std::vector<Step> steps, bool stopOnError) {
    auto run = std::make_shared<ChainRun>();
    run->steps = std::move(steps);
    run->stopOnError = stopOnError;
    auto result = run->result.future();
    advance(run);
    return result;
}

} // namespace kelpforge::core::lang
