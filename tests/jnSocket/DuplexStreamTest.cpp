/*
 * Drives a pump that copies an input stream into a duplex stream, and two adapters that make a
 * duplex stream look like an input or an output stream. The real streams are replaced by scripted
 * ones: a test loads the results they are to give, makes the call, then compares the recorded
 * operations, buffers, sizes and bytes with what it expected. The pump reports a refused write by
 * returning false, while the adapters turn a closed stream into StreamClosedException. Null
 * streams must show up as failed checks in the fixture's recorder, which keeps its entries until
 * it is cleared.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <jnSocket/DuplexStream>

#include "support/CheckRecorder.h"
#include "support/ScriptedStreams.h"

namespace orvo::test {
namespace {

using Duplex = ScriptedDuplexStream;
using Strings = std::vector<std::string>;

class DuplexStreamTest : public CheckedTest {};

// Nothing here may ever close, dispose of or finish off the stream it was given.
void ExpectLeftAlone(const Duplex& ds) {
  // Reads, writes and flushes are left to the caller to count, because those are the operations
  // the tests provoke.
  EXPECT_EQ(ds.Count(Duplex::kDestroy), 0u);
  EXPECT_EQ(ds.Count(Duplex::kClose), 0u);
  EXPECT_EQ(ds.Count(Duplex::kIndicateNoMoreToWrite), 0u);
  EXPECT_EQ(ds.Count(Duplex::kBlockUntilAllDataSent), 0u);
}

// The sizes come in call order, so comparing them with a row's list checks number, order and
// length of the writes at once. A refused write is in the list too.
std::vector<ssize_t> WriteSizes(const Duplex& ds) {
  std::vector<ssize_t> sizes;
  for (const auto& call : ds.CallsOf(Duplex::kWrite)) sizes.push_back(call.numBytes);
  return sizes;
}

// ---- WriteStreamToDuplexStream -------------------------------------------------------------

TEST_F(DuplexStreamTest, PumpMakesOneWritePerReadThatYieldedData) {
  struct Row {
    const char* name;
    std::vector<ssize_t> reads;  // what the input gives before its 0
  };
  const Row rows[] = {
      {"full, full, short", {8192, 8192, 100}},
      {"ten bytes a read", {10, 10, 10, 10, 10, 10, 10}},
      {"one byte", {1}},
      {"short chunks are not gathered", {1, 8191, 2, 8192}},
      {"nothing", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedInputStream input;
    for (ssize_t n : row.reads) input.Add(n);
    // No writeScript is loaded: the scripted stream then accepts the writes, which the true result
    // below depends on.
    Duplex ds;

    const bool result = WriteStreamToDuplexStream(&ds, &input);

    EXPECT_TRUE(result);
    // Every read asks for the whole buffer, and the one that gave 0 is the last.
    ASSERT_EQ(input.ReadCount(), row.reads.size() + 1);
    for (const auto& read : input.Reads()) EXPECT_EQ(read.numBytes, 8192);
    EXPECT_EQ(WriteSizes(ds), row.reads);
    // Each chunk goes out from the start of the buffer it was read into.
    auto writes = ds.CallsOf(Duplex::kWrite);
    // Write i belongs to read i, since no chunk is skipped, split or merged. The last read gave 0
    // and has no write to go with it. Comparing pointers shows that the chunk is passed on without
    // a copy in between.
    for (size_t i = 0; i < writes.size(); ++i) EXPECT_EQ(writes[i].buffer, input.Reads()[i].buffer) << "write " << i;
    EXPECT_EQ(ds.Written(), input.Given());
    EXPECT_EQ(ds.CallCount(), row.reads.size()) << "writes only: no read, flush or close";
    ExpectLeftAlone(ds);
    EXPECT_EQ(recorder.Checks(), Strings{});
  }
}

TEST_F(DuplexStreamTest, PumpStopsAtTheFirstRefusedWrite) {
  // For the second row the writes answer true, then false: the pump reads 8192 and writes it,
  // reads 100, has that write refused and returns false. The chunks of 7, 50 and 60 bytes stay
  // unread.
  struct Row {
    const char* name;
    std::vector<bool> writeResults;
    std::vector<ssize_t> expectedWrites;
  };
  const Row rows[] = {
      {"first write refused", {false}, {8192}},
      {"second write refused", {true, false}, {8192, 100}},
      {"third write refused", {true, true, false}, {8192, 100, 7}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Five chunks are on offer and the longest row uses three, so a pump that read on after the
    // refusal would show in ReadCount.
    ScriptedInputStream input{8192, 100, 7, 50, 60};
    Duplex ds;
    for (bool ok : row.writeResults) ds.writeScript.push_back(ok);

    const bool result = WriteStreamToDuplexStream(&ds, &input);

    EXPECT_FALSE(result);
    EXPECT_EQ(input.ReadCount(), row.expectedWrites.size()) << "no read after the refused write";
    EXPECT_EQ(WriteSizes(ds), row.expectedWrites) << "the refused chunk is not offered again";
    EXPECT_EQ(ds.CallCount(), row.expectedWrites.size());
    ExpectLeftAlone(ds);
    EXPECT_EQ(recorder.Checks(), Strings{});
  }
}

// A read that claims more than the 8192 bytes asked for would have the pump pass on what lies
// beyond its buffer: it stops with false instead, before writing that chunk.
TEST_F(DuplexStreamTest, PumpRefusesAReadLargerThanAsked) {
  // 8193 is the smallest count that is too large. The second value has no bits set in its lower
  // 32, so a pump that cut the count to 32 bits would see 0, take it for the end of the input and
  // return true.
  for (ssize_t claimed : {ssize_t{8193}, ssize_t{1} << 40}) {
    SCOPED_TRACE(claimed);
    ScriptedInputStream input{10, claimed, 10};
    Duplex ds;
    EXPECT_FALSE(WriteStreamToDuplexStream(&ds, &input));
    // The valid chunk before the bad one has already gone out and is not taken back; the chunk
    // after it is never read.
    EXPECT_EQ(WriteSizes(ds), std::vector<ssize_t>{10});
    EXPECT_EQ(input.ReadCount(), 2u);
    ExpectLeftAlone(ds);
    EXPECT_EQ(recorder.Checks(), Strings{});
  }
}

TEST_F(DuplexStreamTest, PumpWithoutStreamsReportsEachAndReturnsFalse) {
  struct Row {
    const char* name;
    bool haveDs;
    bool haveStream;
    // The checks expected to fail, in the order they are reported. With both streams null both
    // names appear, so the first failure must not cut the second check short.
    Strings checks;
  };
  const Row rows[] = {
      {"no duplex stream", false, true, {"ds"}},
      {"no input stream", true, false, {"stream"}},
      {"neither", false, false, {"ds", "stream"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The recorder belongs to the fixture and lives across the rows, so a row would otherwise also
    // see the failures of the one before.
    recorder.Clear();
    ScriptedInputStream input{10};
    Duplex ds;

    const bool result = WriteStreamToDuplexStream(row.haveDs ? &ds : nullptr, row.haveStream ? &input : nullptr);

    EXPECT_FALSE(result);
    EXPECT_EQ(recorder.Checks(), row.checks);
    // The stream that is present must stay untouched as well: bytes read from it with nowhere to
    // write them would be lost.
    EXPECT_EQ(input.ReadCount(), 0u);
    EXPECT_EQ(ds.CallCount(), 0u);
  }
}

TEST_F(DuplexStreamTest, PumpLetsExceptionsThrough) {
  // A duplex input whose second read finds the stream closed.
  {
    SCOPED_TRACE("closed stream behind a read adapter");
    Duplex source;
    // The -1 becomes a StreamClosedException in the adapter, and the pump must not turn that into
    // a false result. The 30 bytes of the first read have been written by then.
    source.readScript = {ScriptStep<ssize_t>(30), ScriptStep<ssize_t>(-1)};
    DuplexStreamToInputStreamAdapter input(&source);
    Duplex ds;
    EXPECT_THROW(WriteStreamToDuplexStream(&ds, &input), StreamClosedException);
    EXPECT_EQ(source.Count(Duplex::kRead), 2u);
    EXPECT_EQ(WriteSizes(ds), std::vector<ssize_t>{30});
    EXPECT_EQ(ds.Written(), source.Given());
    ExpectLeftAlone(ds);
    ExpectLeftAlone(source);
  }
  {
    SCOPED_TRACE("input stream throws");
    ScriptedInputStream input{5, Throwing<ssize_t>([] { throw ForeignError{17}; })};
    Duplex ds;
    try {
      WriteStreamToDuplexStream(&ds, &input);
      // Reached only if the pump swallowed the exception. The tag checked in the handler shows
      // that the thrown object itself arrives, not a replacement.
      ADD_FAILURE() << "no exception";
    } catch (const ForeignError& e) {
      EXPECT_EQ(e.tag, 17);
    }
    EXPECT_EQ(input.ReadCount(), 2u);
    EXPECT_EQ(WriteSizes(ds), std::vector<ssize_t>{5});
    ExpectLeftAlone(ds);
  }
  {
    SCOPED_TRACE("duplex stream throws on write");
    ScriptedInputStream input{5, 6};
    Duplex ds;
    // The first write throws, so the chunk of 6 bytes is never read and nothing follows on the
    // duplex stream.
    ds.writeScript = {Throwing<bool>([] { throw ForeignError{23}; })};
    try {
      WriteStreamToDuplexStream(&ds, &input);
      ADD_FAILURE() << "no exception";
    } catch (const ForeignError& e) {
      EXPECT_EQ(e.tag, 23);
    }
    EXPECT_EQ(input.ReadCount(), 1u);
    EXPECT_EQ(ds.CallCount(), 1u);
  }
  EXPECT_EQ(recorder.Checks(), Strings{});
}

// ---- DuplexStreamToInputStreamAdapter ------------------------------------------------------

TEST_F(DuplexStreamTest, ReadAdapterThrowsOnlyForMinusOne) {
  // The adapter must compare with exactly -1, not with anything below zero: -2 and -1000 go back
  // to the caller unchanged, just as 0 and positive counts do.
  struct Row {
    const char* name;
    ssize_t request;
    ssize_t streamResult;
    bool throws;
  };
  const Row rows[] = {
      {"closed", 100, -1, true},          {"end of input", 100, 0, false},
      {"other negative", 100, -2, false}, {"very negative", 100, -1000, false},
      {"some bytes", 100, 7, false},      {"full request", 100, 100, false},
      {"empty request", 0, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Duplex ds;
    ds.readScript = {row.streamResult};
    DuplexStreamToInputStreamAdapter adapter(&ds);
    // The buffer is longer than the largest request of 100 bytes.
    std::vector<octet_t> buffer(128, 0xEE);

    if (row.throws) {
      EXPECT_THROW(adapter.ReadStream(buffer.data(), row.request), StreamClosedException);
    } else {
      const ssize_t got = adapter.ReadStream(buffer.data(), row.request);
      EXPECT_EQ(got, row.streamResult);
    }

    ASSERT_EQ(ds.CallCount(), 1u);
    EXPECT_EQ(ds.Calls()[0].operation, Duplex::kRead);
    EXPECT_EQ(ds.Calls()[0].buffer, buffer.data());
    EXPECT_EQ(ds.Calls()[0].numBytes, row.request);
    // The bytes the stream read are in the caller's buffer.
    std::vector<octet_t> filled(buffer.begin(), buffer.begin() + static_cast<ssize_t>(ds.Given().size()));
    EXPECT_EQ(filled, ds.Given());
    EXPECT_EQ(recorder.Checks(), Strings{});
  }
}

// ---- DuplexStreamToOutputStreamAdapter -----------------------------------------------------

TEST_F(DuplexStreamTest, WriteAndFlushAdaptersThrowWhenTheStreamIsClosed) {
  // A write of no bytes is still handed to the stream, because only the stream can tell that it is
  // closed: the refused empty write has to throw. Flush rows do not use numBytes.
  struct Row {
    const char* name;
    bool flush;
    ssize_t numBytes;
    bool streamResult;
  };
  const Row rows[] = {
      {"write accepted", false, 40, true},      {"write refused", false, 40, false},
      {"empty write accepted", false, 0, true}, {"empty write refused", false, 0, false},
      {"flush accepted", true, 0, true},        {"flush refused", true, 0, false},
  };
  const std::vector<octet_t> data = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                     21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Duplex ds;
    (row.flush ? ds.flushScript : ds.writeScript).push_back(row.streamResult);
    DuplexStreamToOutputStreamAdapter adapter(&ds);

    // Wrapping the call lets the accepted and the refused case share it between the two
    // expectations below.
    auto call = [&] {
      if (row.flush) {
        adapter.FlushStream();
      } else {
        adapter.WriteStream(data.data(), row.numBytes);
      }
    };
    if (row.streamResult) {
      EXPECT_NO_THROW(call());
    } else {
      EXPECT_THROW(call(), StreamClosedException);
    }

    // One call exactly: a write brings no flush with it, and a refusal is not tried again.
    ASSERT_EQ(ds.CallCount(), 1u);
    const auto& made = ds.Calls()[0];
    if (row.flush) {
      EXPECT_EQ(made.operation, Duplex::kFlush);
    } else {
      EXPECT_EQ(made.operation, Duplex::kWrite);
      EXPECT_EQ(made.buffer, data.data());
      EXPECT_EQ(made.numBytes, row.numBytes);
      EXPECT_EQ(made.bytes, std::vector<octet_t>(data.begin(), data.begin() + row.numBytes));
    }
    EXPECT_EQ(recorder.Checks(), Strings{});
  }
}

// ---- Both adapters -------------------------------------------------------------------------

enum class AdapterCall { kRead, kWrite, kFlush };

struct AdapterRow {
  const char* name;
  AdapterCall call;
};
// Shared by the two tests below, so that exceptions and a null stream are tried on each of the
// three adapter methods.
const AdapterRow kAdapterCalls[] = {
    {"ReadStream", AdapterCall::kRead},
    {"WriteStream", AdapterCall::kWrite},
    {"FlushStream", AdapterCall::kFlush},
};

// Makes `call` through an adapter over `ds`.
void CallAdapter(AdapterCall call, IDuplexStream* ds) {
  // Serves as the target of the read and as the source of the write.
  octet_t buffer[16] = {};
  if (call == AdapterCall::kRead) {
    // The adapter is a temporary, destroyed at the end of the statement or while an exception
    // unwinds it. What a test checks after this call therefore covers the adapter's destructor
    // too.
    DuplexStreamToInputStreamAdapter(ds).ReadStream(buffer, sizeof buffer);
  } else if (call == AdapterCall::kWrite) {
    DuplexStreamToOutputStreamAdapter(ds).WriteStream(buffer, sizeof buffer);
  } else {
    DuplexStreamToOutputStreamAdapter(ds).FlushStream();
  }
}

TEST_F(DuplexStreamTest, AdaptersLetTheStreamsExceptionsThrough) {
  for (const AdapterRow& row : kAdapterCalls) {
    SCOPED_TRACE(row.name);
    Duplex ds;
    // One lambda serves all three scripts, although their steps give different result types. Only
    // the script of the method under test is used in a row.
    auto raise = [] { throw ForeignError{99}; };
    ds.readScript = {Throwing<ssize_t>(raise)};
    ds.writeScript = {Throwing<bool>(raise)};
    ds.flushScript = {Throwing<bool>(raise)};
    try {
      CallAdapter(row.call, &ds);
      ADD_FAILURE() << "no exception";
    } catch (const ForeignError& e) {
      EXPECT_EQ(e.tag, 99);
    }
    EXPECT_EQ(ds.CallCount(), 1u);
    ExpectLeftAlone(ds);
  }
}

TEST_F(DuplexStreamTest, AdapterWithoutStreamReportsAndThrowsStreamClosed) {
  for (const AdapterRow& row : kAdapterCalls) {
    SCOPED_TRACE(row.name);
    recorder.Clear();
    EXPECT_THROW(CallAdapter(row.call, nullptr), StreamClosedException);
    // The null stream is reported once and then treated like a closed one, so a caller has a
    // single exception type to handle.
    EXPECT_EQ(recorder.Checks(), Strings{"m_ds"});
  }
}

TEST_F(DuplexStreamTest, SetDuplexStreamReplacesTheStream) {
  Duplex first;
  Duplex second;
  octet_t buffer[8] = {};

  // Building an adapter on null is allowed and reports nothing; the check comes when a method is
  // called.
  DuplexStreamToInputStreamAdapter reader(nullptr);
  reader.SetDuplexStream(&first);
  reader.ReadStream(buffer, sizeof buffer);
  reader.SetDuplexStream(&second);
  reader.ReadStream(buffer, sizeof buffer);
  reader.SetDuplexStream(nullptr);
  EXPECT_THROW(reader.ReadStream(buffer, sizeof buffer), StreamClosedException);

  DuplexStreamToOutputStreamAdapter writer(&first);
  writer.SetDuplexStream(&second);
  writer.WriteStream(buffer, sizeof buffer);
  writer.FlushStream();
  writer.SetDuplexStream(nullptr);
  EXPECT_THROW(writer.WriteStream(buffer, sizeof buffer), StreamClosedException);

  // The first stream gets the one read made before the swap, and nothing from the writer that was
  // built on it. The second gets a read, a write and a flush, which makes three calls.
  EXPECT_EQ(first.CallCount(), 1u);
  EXPECT_EQ(first.Count(Duplex::kRead), 1u);
  EXPECT_EQ(second.CallCount(), 3u);
  EXPECT_EQ(second.Count(Duplex::kRead), 1u);
  EXPECT_EQ(second.Count(Duplex::kWrite), 1u);
  EXPECT_EQ(second.Count(Duplex::kFlush), 1u);
  // One entry for each of the two calls made after the stream was set to null. Neither the null
  // constructor argument nor the setter adds any.
  EXPECT_EQ(recorder.Checks(), (Strings{"m_ds", "m_ds"}));
}

TEST_F(DuplexStreamTest, DestroyingAnAdapterLeavesTheStreamUntouched) {
  Duplex ds;
  // Held through the interface types, so that reset() destroys the adapters the way a holder of
  // the interface would.
  std::unique_ptr<IInputStream> reader = std::make_unique<DuplexStreamToInputStreamAdapter>(&ds);
  std::unique_ptr<IOutputStream> writer = std::make_unique<DuplexStreamToOutputStreamAdapter>(&ds);
  reader.reset();
  writer.reset();
  // In particular, destroying the writer does not flush.
  EXPECT_EQ(ds.CallCount(), 0u);

  // Still usable by its owner afterwards.
  DuplexStreamToOutputStreamAdapter again(&ds);
  again.FlushStream();
  EXPECT_EQ(ds.CallCount(), 1u);
  EXPECT_EQ(recorder.Checks(), Strings{});
}

}  // namespace
}  // namespace orvo::test
