/*
 * Runs TLS between a connection and its socket as a state machine in tlsState_. Received bytes
 * gather in workBuffer_, go through the engine for a handshake step or decryption, and come out in
 * the caller's stream, or in plainBuffer_ when there is none. Outgoing tokens and encrypted
 * records pass through outBuffer_, whose position marks how much the socket has taken. A session
 * starts with PrepareClientSession or PrepareServerSession, which create the engine; ReadData and
 * WriteData then advance the handshake and ask through SetNextAction for the socket event they
 * need next.
 */
#include "tls/vqTlsStream.h"

#include <algorithm>

#include "net/vqSocketUtils.h"

namespace {

constexpr int32_t kErrNoTlsEngine = -12;

// Adds the whole of from at the end and puts the position back, so a partly sent outBuffer_ goes
// on from its first unsent byte.
void Append(TvqMemoryStream& to, TvqMemoryStream& from) {
  int64_t position = to.Position();
  to.Seek(0, TvqSeekOrigin::soEnd);
  if (from.Size() > 0) {
    to.WriteBuffer(from.Memory(), static_cast<size_t>(from.Size()));
  }
  to.SetPosition(position);
}

void Replace(TvqMemoryStream& to, TvqMemoryStream& from) {
  to.Clear();
  if (from.Size() > 0) {
    to.WriteBuffer(from.Memory(), static_cast<size_t>(from.Size()));
  }
  to.SetPosition(0);
}

}  // namespace

TvqTlsNetworkStream::TvqTlsNetworkStream() : targetName_(DateTimeTargetName()) {}

TvqTlsNetworkStream::~TvqTlsNetworkStream() {
  FreeEngine();
}

// The lock covers reading the pointer, not its use: the engine stays valid until FreeEngine or a
// Prepare call replaces it.
TvqTlsSspi* TvqTlsNetworkStream::GetEngine() {
  TvqLock lock(engineLock_);
  return engine_.get();
}

void TvqTlsNetworkStream::FreeEngine() {
  TvqLock lock(engineLock_);
  engine_.reset();
  // The verdict belongs to the engine just dropped; if it stayed set, VerifyPeer would skip the
  // next peer.
  verified_ = false;
}

TvqTlsSspi& TvqTlsNetworkStream::Engine() {
  TvqTlsSspi* engine = GetEngine();
  if (engine == nullptr) {
    throw EvqSocketError("No TLS session", kErrNoTlsEngine);
  }
  return *engine;
}

// Chain flags, chain policy flags and the URL timeout reach an engine through this call alone, so
// changing them affects the next session. The other settings here also have setters that update a
// live engine.
void TvqTlsNetworkStream::ConfigureEngine(TvqTlsSspi& engine) {
  engine.SetChainPolicyFlags(chainPolicyFlags_);
  engine.SetChainFlags(chainFlags_);
  engine.SetUrlRetrievalTimeout(urlRetrievalTimeout_);
  engine.SetTLSFlags(tlsFlags_);
  engine.SetUseSystemTLSFlags(useSystemTLSFlags_);
  engine.SetSendRootCertificate(sendRootCertificate_);
  engine.SetUseStrongCryptoAlgorithms(useStrongCryptoAlgorithms_);
  engine.SetPackageName(securityPackage_);
}

void TvqTlsNetworkStream::PrepareServerSession() {
  {
    TvqLock lock(engineLock_);
    engine_.reset();
    verified_ = false;
    auto server = std::make_unique<TvqTlsServerSspi>();
    server->SetRequireClientCertificate(requireClientCertificate_);
    ConfigureEngine(*server);
    engine_ = std::move(server);
  }
  workBuffer_.Clear();
  tlsState_ = tsAwaitingPeer;
  handshakePending_ = false;
  sessionReady_ = false;
  // The server has nothing to say until the client's first token arrives, so it starts with a read
  // and no pending step.
  SetNextAction(naRead);
}

void TvqTlsNetworkStream::PrepareClientSession() {
  {
    TvqLock lock(engineLock_);
    engine_.reset();
    verified_ = false;
    auto client = std::make_unique<TvqTlsClientSspi>();
    client->SetTargetName(targetName_);
    ConfigureEngine(*client);
    engine_ = std::move(client);
  }
  workBuffer_.Clear();
  tlsState_ = tsAwaitingPeer;
  // The client speaks first: the pending flag makes the first WriteData run a handshake step on
  // the empty workBuffer_, which produces the opening token.
  handshakePending_ = true;
  sessionReady_ = false;
  SetNextAction(naWrite);
}

void TvqTlsNetworkStream::NotifyReady() {
  // The connection is ready once the handshake is done.
}

void TvqTlsNetworkStream::Assign(TvqNetworkStream& source) {
  TvqNetworkStream::Assign(source);
  // Only settings are copied here. The engine, the buffers, the session state and the two handlers
  // of the source are left alone, and a source without TLS leaves the settings as they are.
  if (auto* tls = dynamic_cast<TvqTlsNetworkStream*>(&source)) {
    targetName_ = tls->targetName_;
    chainPolicyFlags_ = tls->chainPolicyFlags_;
    chainFlags_ = tls->chainFlags_;
    urlRetrievalTimeout_ = tls->urlRetrievalTimeout_;
    tlsFlags_ = tls->tlsFlags_;
    useSystemTLSFlags_ = tls->useSystemTLSFlags_;
    sendRootCertificate_ = tls->sendRootCertificate_;
    useStrongCryptoAlgorithms_ = tls->useStrongCryptoAlgorithms_;
    requireClientCertificate_ = tls->requireClientCertificate_;
    securityPackage_ = tls->securityPackage_;
  }
}

// Progress is the distance the caller's position moved, which counts plain bytes rather than
// records. With null data, decrypted bytes wait in plainBuffer_ for a later read that brings a
// stream.
bool TvqTlsNetworkStream::ReadData(TvqStream* data) {
  int64_t start = data != nullptr ? data->Position() : 0;
  ClearNextAction();
  auto reportPlain = [&] {
    if (data != nullptr && data->Position() > start) {
      TvqNetworkStream::UpdateProgress(data->Position() - start);
    }
  };
  try {
    // Plain data left by an earlier step is handed over before the socket is read again, which
    // keeps the bytes in order.
    if (plainBuffer_.Size() > 0 && data != nullptr) {
      data->CopyFrom(plainBuffer_, 0);
      plainBuffer_.Clear();
    } else {
      TvqStream& destination = data != nullptr ? *data : plainBuffer_;
      TvqMemoryStream received;
      TvqNetworkStream::ReadData(&received);
      if (received.Size() > 0) {
        received.SetPosition(0);
        ProcessIncoming(received, destination);
      }
    }
    SetHasReadData(plainBuffer_.Size() > 0);
    // Records still waiting for the socket keep asking for a write: the read cleared the
    // request, and nothing else would send them once the connection has no data to write.
    if (tlsState_ == tsRenegotiate || outBuffer_.Size() > 0) {
      SetNextAction(naWrite);
    } else if (tlsState_ != tsOk && tlsState_ != tsClosedByPeer) {
      // The remaining states are an unfinished handshake or a record cut short, and both need more
      // bytes from the peer.
      SetNextAction(naRead);
    }
  } catch (...) {
    // Bytes decrypted before the failure have already reached the caller, so they are counted
    // before the error goes on.
    reportPlain();
    throw;
  }
  reportPlain();
  return true;
}

// The state left by the previous step decides what the new bytes are: a fresh start replaces
// workBuffer_, a continuation is appended to it. If 60 bytes of a 100-byte record arrive, the
// state becomes tsIncompleteRecord and the next read adds the other 40 behind them.
void TvqTlsNetworkStream::ProcessIncoming(TvqMemoryStream& received, TvqStream& destination) {
  switch (tlsState_) {
    case tsOk:
    case tsAwaitingPeer:
      Replace(workBuffer_, received);
      if (tlsState_ == tsAwaitingPeer) {
        DoHandshakeStep(destination);
        return;
      }
      break;
    case tsHandshakeIncomplete:
    case tsIncompleteRecord:
      Append(workBuffer_, received);
      if (tlsState_ == tsHandshakeIncomplete) {
        DoHandshakeStep(destination);
        return;
      }
      break;
    default:
      break;
  }
  tlsState_ = Engine().DecryptData(workBuffer_, destination, workBuffer_);
  switch (tlsState_) {
    case tsOk:
      workBuffer_.Clear();
      break;
    case tsRenegotiate:
      workBuffer_.Clear();
      // The answer needs a handshake step, which is left to the next WriteData; ReadData sees
      // tsRenegotiate and asks for that write.
      handshakePending_ = true;
      break;
    case tsPartialRecord:
      tlsState_ = tsIncompleteRecord;
      break;
    case tsClosedByPeer:
      // The peer's orderly close, as a socket's end: what it asked for before it is still
      // answered, then our own notification ends the session.
      SetEndOfInput();
      SetNeedClose(true);
      break;
    default:
      break;
  }
}

// Feeds workBuffer_ to the engine, which leaves its answer in the same buffer. Reached from
// ProcessIncoming with the peer's bytes, and from WriteData when handshakePending_ is set.
void TvqTlsNetworkStream::DoHandshakeStep(TvqStream& destination) {
  TvqTlsCertificates certificates;
  // Zero makes GetReadBatchSize ask for the record sizes again once the state is tsOk.
  overhead_ = 0;
  TvqTlsSspi& engine = Engine();
  bool completed = false;
  try {
    tlsState_ = engine.Handshake(workBuffer_, certificates, false);
    // The first attempt may end for lack of a certificate. The handler can then supply one, and
    // the second attempt runs with whatever the list holds; if credentials are still missing, the
    // step fails.
    if (tlsState_ == tsNoCredentials) {
      if (GetCertificateHandler) {
        PCCERT_CONTEXT certificate = nullptr;
        bool handled = false;
        GetCertificateHandler(*this, certificate, certificates, handled);
        if (certificate != nullptr) {
          certificates.push_back(certificate);
        }
      }
      tlsState_ = engine.Handshake(workBuffer_, certificates, true);
    }
    if (tlsState_ == tsNoCredentials) {
      throw EvqSocketError(SspiErrorText(kSspiErrLocalCertificate), kSspiErrLocalCertificate);
    }
    if (tlsState_ == tsOk || tlsState_ == tsDoneWithExtra) {
      // The peer is judged before FinishHandshake, so a rejected peer gets no final token and none
      // of the data it sent behind the handshake is decrypted.
      VerifyPeer();
      completed = true;
      FinishHandshake(destination);
    } else if (tlsState_ == tsTokenToSend) {
      if (!SendRecords(nullptr, 0)) {
        SetNextAction(naWrite);
      }
      // Must follow SendRecords, which picks the token up from workBuffer_ only while the state
      // still says there is one.
      tlsState_ = tsAwaitingPeer;
    }
  } catch (...) {
    workBuffer_.Clear();
    SendFailureAlert();
    throw;
  }
  // After tsOk or an incomplete state, workBuffer_ may hold the start of a record or token that
  // the next read continues, so it is kept. In the other states its content is used up.
  if (tlsState_ != tsOk && tlsState_ != tsTokenToSend && tlsState_ != tsHandshakeIncomplete &&
      tlsState_ != tsIncompleteRecord) {
    workBuffer_.Clear();
  }
  if (completed && !sessionReady_) {
    sessionReady_ = true;
    // Calls the base class by name because the override here is empty. It comes before the held
    // token is sent, so records written during this call can leave together with the token.
    TvqNetworkStream::NotifyReady();
  }
  if (tokenHeld_ && !SendRecords(nullptr, 0)) {
    SetNextAction(naWrite);
  }
}

void TvqTlsNetworkStream::FinishHandshake(TvqStream& destination) {
  TvqTlsSspi& engine = Engine();
  // Remembered now because the state is set to tsOk before the extra data is looked at.
  bool extra = tlsState_ == tsDoneWithExtra;
  // Both sides may have a last token: the server's session tickets, a TLS 1.3 client's
  // Finished.
  if (workBuffer_.Size() > 0) {
    if (outBuffer_.Size() == 0) {
      Replace(outBuffer_, workBuffer_);
      tokenHeld_ = true;
    } else {
      // Records still wait for the socket (a key update of the peer's came meanwhile): the
      // token goes behind them, before anything sealed with the keys it announces.
      Append(outBuffer_, workBuffer_);
      if (!SendRecords(nullptr, 0)) {
        SetNextAction(naWrite);
      }
    }
  }
  // ProcessIncoming below goes by this state: with tsOk it decrypts the extra bytes instead of
  // feeding them to another handshake step.
  tlsState_ = tsOk;
  workBuffer_.Clear();
  if (extra) {
    TvqMemoryStream behind;
    // The extra bytes are copied and cleared in the engine first, because ProcessIncoming uses the
    // same engine again.
    Replace(behind, engine.ExtraData());
    engine.ExtraData().Clear();
    ProcessIncoming(behind, destination);
  }
}

// Judges the peer once per engine; later handshake steps return at once. The handler receives the
// engine's verdict by reference and has the last word in both directions. A refusal throws, and
// DoHandshakeStep then sends the alert.
void TvqTlsNetworkStream::VerifyPeer() {
  if (verified_) {
    return;
  }
  TvqTlsSspi& engine = Engine();
  verified_ = engine.PeerVerified();
  std::string text = SspiErrorText(engine.LastStatus());
  if (VerifyPeerHandler) {
    VerifyPeerHandler(*this, engine.PeerCertificate(), text, engine.LastStatus(), verified_);
  }
  if (!verified_) {
    throw EvqSocketError(text, engine.LastStatus());
  }
}

void TvqTlsNetworkStream::SendFailureAlert() {
  TvqTlsSspi* engine = GetEngine();
  if (engine == nullptr || engine->FailureAlert().Size() == 0) {
    return;
  }
  Append(outBuffer_, engine->FailureAlert());
  engine->FailureAlert().Clear();
  try {
    SendRecords(nullptr, 0);
  } catch (const EvqSocketError&) {
  }
}

// Returns true when nothing is left in outBuffer_. New data is sealed only if the buffer is empty
// or holds an unsent final token; otherwise the call just flushes and leaves data untouched, so
// the caller has to offer it again.
bool TvqTlsNetworkStream::SendRecords(TvqStream* data, int64_t count) {
  if (tokenHeld_) {
    tokenHeld_ = false;
    if (data != nullptr && count > 0) {
      // The data is sealed behind the token, and the position then returns to 0 so that both go
      // out together.
      outBuffer_.SetPosition(outBuffer_.Size());
      Engine().EncryptData(*data, outBuffer_, count);
    }
    outBuffer_.SetPosition(0);
  } else if (outBuffer_.Size() == 0) {
    if (tlsState_ == tsTokenToSend || tlsState_ == tsTokenReady) {
      Replace(outBuffer_, workBuffer_);
      workBuffer_.Clear();
      // A token carries none of the caller's bytes, so the loop in WriteData must count nothing
      // for this send.
      pendingChunk_ = 0;
    } else if (data != nullptr && count > 0) {
      Engine().EncryptData(*data, outBuffer_, count);
    }
    outBuffer_.SetPosition(0);
  }
  if (outBuffer_.Size() == 0) {
    return true;
  }
  TvqNetworkStream::WriteData(&outBuffer_);
  if (outBuffer_.Remaining() > 0) {
    return false;
  }
  outBuffer_.Clear();
  return true;
}

bool TvqTlsNetworkStream::WriteData(TvqStream* data) {
  ClearNextAction();
  if (handshakePending_) {
    handshakePending_ = false;
    // A write has no destination for plain data that arrived behind the handshake, so it goes to
    // plainBuffer_ for the next ReadData.
    DoHandshakeStep(plainBuffer_);
    if (tlsState_ != tsOk) {
      SetNextAction(naRead);
    }
    // Records the socket did not take (the answer to a key update) are a blocked send: the
    // caller asks for room to send them, or they would wait for an unrelated write.
    return outBuffer_.Size() == 0;
  }
  // Without data this is a plain flush of what is waiting.
  if (data == nullptr) {
    bool sent = SendRecords(nullptr, 0);
    if (!sent) {
      SetNextAction(naWrite);
    }
    return sent;
  }
  bool result = true;
  // With 40000 bytes and a batch size of 16384 the chunks are 16384, 16384 and 7232. If the second
  // one blocks, the data's position stays at 16384 and pendingChunk_ at 16384; the next call
  // flushes the records, then counts and skips that chunk. After a false result the caller must
  // therefore come back with the same bytes in front.
  while (result && data->Remaining() > 0) {
    if (pendingChunk_ > 0 && outBuffer_.Size() == 0) {
      // The chunk's records went out with a flush of their own (a handshake step's, or a
      // write without data): only the count and the position are left to do, never a
      // second sealing of the same bytes.
    } else if (outBuffer_.Size() > 0 && !tokenHeld_) {
      result = SendRecords(nullptr, 0);
    } else {
      pendingChunk_ = std::min<int64_t>(data->Remaining(), Connection()->BatchSize());
      result = SendRecords(data, pendingChunk_);
    }
    if (result) {
      // Only plain bytes whose records have gone out count as sent.
      TvqNetworkStream::UpdateProgress(pendingChunk_);
      data->Seek(pendingChunk_, TvqSeekOrigin::soCurrent);
      pendingChunk_ = 0;
    }
  }
  return result;
}

void TvqTlsNetworkStream::Close(bool notifyPeer) {
  ClearNextAction();
  // A neutral state first: without an engine, or when Shutdown throws, no notification is sent
  // below.
  tlsState_ = tsOk;
  workBuffer_.Clear();
  if (TvqTlsSspi* engine = GetEngine()) {
    try {
      tlsState_ = engine->Shutdown(workBuffer_);
    } catch (const EvqSSPIError&) {
    }
  }
  if (notifyPeer && tlsState_ == tsTokenReady) {
    try {
      if (outBuffer_.Size() > 0) {
        // Records still owed to the peer go first; the notification follows them.
        Append(outBuffer_, workBuffer_);
        workBuffer_.Clear();
      }
      if (!SendRecords(nullptr, 0)) {
        SetNextAction(naWrite);
      }
    } catch (const EvqSocketError&) {
    }
  }
  handshakePending_ = false;
  tlsState_ = tsOk;
}

// Adds the record header and trailer to the batch size: a base of 16384 with 13 and 16 bytes gives
// 16413. The sum is kept in overhead_ until the next handshake step; a failed query leaves 0 and
// is tried again on the next call.
int32_t TvqTlsNetworkStream::GetReadBatchSize() {
  if (overhead_ == 0 && tlsState_ == tsOk) {
    if (TvqTlsSspi* engine = GetEngine(); engine != nullptr && engine->HasContext()) {
      try {
        SecPkgContext_StreamSizes sizes = engine->GetStreamSizes();
        overhead_ = static_cast<int32_t>(sizes.cbHeader + sizes.cbTrailer);
      } catch (const EvqSSPIError&) {
      }
    }
  }
  return TvqNetworkStream::GetReadBatchSize() + overhead_;
}

int32_t TvqTlsNetworkStream::GetWriteBatchSize() {
  // Called for its side effect of filling overhead_.
  GetReadBatchSize();
  return TvqNetworkStream::GetWriteBatchSize() + overhead_;
}

bool TvqTlsNetworkStream::IsLimitReached() {
  // A limit of -1 means none. Raw bytes are checked as well as the base class's own count, because
  // records cost more than the plain data in them.
  int64_t limit = Connection() != nullptr ? Connection()->BytesToProceed() : -1;
  return TvqNetworkStream::IsLimitReached() || (limit != -1 && RawBytes() >= limit);
}

void TvqTlsNetworkStream::InitProgress() {
  TvqNetworkStream::InitProgress();
  rawBytes_.store(0, std::memory_order_relaxed);
}

// Counts raw bytes. Plain bytes go past this override through qualified calls to the base class.
void TvqTlsNetworkStream::UpdateProgress(int64_t bytes) {
  rawBytes_.fetch_add(bytes, std::memory_order_relaxed);
}

// This setter and the ones below store the value for the next engine and pass it to the current
// one, if there is one.
void TvqTlsNetworkStream::SetTLSFlags(TvqTlsFlags value) {
  tlsFlags_ = value;
  if (TvqTlsSspi* engine = GetEngine()) {
    engine->SetTLSFlags(value);
  }
}

void TvqTlsNetworkStream::SetUseSystemTLSFlags(bool value) {
  useSystemTLSFlags_ = value;
  if (TvqTlsSspi* engine = GetEngine()) {
    engine->SetUseSystemTLSFlags(value);
  }
}

void TvqTlsNetworkStream::SetSendRootCertificate(bool value) {
  sendRootCertificate_ = value;
  if (TvqTlsSspi* engine = GetEngine()) {
    engine->SetSendRootCertificate(value);
  }
}

void TvqTlsNetworkStream::SetUseStrongCryptoAlgorithms(bool value) {
  useStrongCryptoAlgorithms_ = value;
  if (TvqTlsSspi* engine = GetEngine()) {
    engine->SetUseStrongCryptoAlgorithms(value);
  }
}

void TvqTlsNetworkStream::SetRequireClientCertificate(bool value) {
  requireClientCertificate_ = value;
  // Only a server engine has this setting; with a client engine or none the cast gives null and
  // the value waits for PrepareServerSession.
  if (auto* server = dynamic_cast<TvqTlsServerSspi*>(GetEngine())) {
    server->SetRequireClientCertificate(value);
  }
}

void TvqTlsNetworkStream::SetSecurityPackage(const std::string& value) {
  securityPackage_ = value;
  if (TvqTlsSspi* engine = GetEngine()) {
    engine->SetPackageName(value);
  }
}
