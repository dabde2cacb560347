/*
 * Holds raw bytes in a TPacketMemoryStream buffer written through TDataStreamWriter. A packet can
 * also be a read-only view over part of another packet's buffer: CreateCloned builds it, cloned_
 * keeps the source alive, and a non-negative view_size_ overrides the size reported. Clear,
 * ReadFromStream, CompressData and DecompressData reset that view state so the packet owns its
 * bytes again.
 */
#include "packets/raw_packet.h"

#include "packets/block_compression.h"

namespace vt {

// ---------------------------------------------------------------------------
// TPacketMemoryStream

int64_t TPacketMemoryStream::ChooseCapacity(int64_t new_capacity) {
  // Growth steps depend on the current size: 32 below 1024, 512 below 4096, and 8192 beyond.
  // Shrinking rounds to 32. Example: size 2000 growing to 2100 uses a step of 512 and gives 2560.
  // Non-positive or unchanged sizes pass through.
  if (new_capacity <= 0 || new_capacity == size_) return new_capacity;
  int64_t step;
  if (new_capacity > size_)
    step = size_ < 1024 ? 32 : size_ < 4096 ? 512 : 8192;
  else
    step = 32;
  return (new_capacity + step - 1) / step * step;
}

void TPacketMemoryStream::ThrowReadOnly() const { throw EPacketError(kErrorReadOnlyPacketStream); }

// ---------------------------------------------------------------------------
// TRawPacket

TRawPacket::TRawPacket(int64_t size, bool minimize)
    : TDataStreamWriter(&buffer_, minimize, nullptr) {
  if (size > 0) Buffer().SetSize(size);
  Buffer().SetPosition(0);
}

TRawPacket* TRawPacket::CreateCloned(TRawPacket* packet, int64_t len) {
  // The view starts at the source's current position and spans len bytes. The source's position is
  // not moved here.
  auto* view = new TRawPacket(0, false);
  view->Buffer().MakeView(packet->Buffer(), packet->Buffer().Pos(), len);
  view->cloned_ = RefPtr<IRawPacket>(static_cast<IRawPacket*>(packet));
  view->view_size_ = len;
  return view;
}

void TRawPacket::Clear() {
  // A read-only buffer is not resized but dropped, along with the source reference and the view
  // size.
  if (Buffer().ReadOnly()) {
    Buffer().AdoptBlock(nullptr, 0);
    cloned_.reset();
    view_size_ = -1;
    return;
  }
  Buffer().SetSize(0);
  Buffer().SetPosition(0);
}

void TRawPacket::CompressData(TDataCompressionType compression) {
  // Compresses the bytes before the current position, not the whole buffer. For zero length a
  // static byte stands in as a non-null pointer. The compressed block then replaces the buffer,
  // with the position at its end.
  const int64_t len = Pos();
  TDataStreamWriter* w = new TDataStreamWriter(new TPacketMemoryStream, true, false);
  RefPtr<IDataStreamWriter> hold(w);
  static const uint8_t kNothing = 0;
  w->PutCompressed(len > 0 ? static_cast<const void*>(RawData()) : &kNothing, static_cast<int>(len),
                   compression);
  int64_t size = 0;
  MemBlock* block = static_cast<MemStream*>(w->get_AsStream())->TakeBlock(size);
  Buffer().AdoptBlock(block, size);
  Buffer().SetPosition(size);
  cloned_.reset();
  view_size_ = -1;
}

void TRawPacket::DecompressData(TDataCompressionType compression) {
  // The decompressed block replaces the buffer and clears any view state. The position is not set
  // here.
  ByteBlock decompressed = ReadCompressedBlock(compression);
  int64_t size = 0;
  MemBlock* block = decompressed.Take(size);
  Buffer().AdoptBlock(block, size);
  cloned_.reset();
  view_size_ = -1;
}

// Negative sizes count as 0. Reading loops because Read may return fewer bytes, and stops at the
// first non-positive result. The buffer keeps the requested size and the position is set to it
// even when fewer bytes arrive; the return value is the count actually read.
int TRawPacket::ReadFromStream(TStream& stream, int size) {
  if (size < 0) size = 0;
  if (Buffer().ReadOnly()) {
    Buffer().AdoptBlock(nullptr, 0);
    cloned_.reset();
    view_size_ = -1;
  }
  Buffer().SetSize(size);
  // Views cut from the earlier content keep it.
  uint8_t* dst = Buffer().MemoryToOverwrite(size);
  int64_t done = 0;
  while (done < size) {
    const int64_t got = stream.Read(dst + done, size - done);
    if (got <= 0) break;
    done += got;
  }
  Buffer().SetPosition(size);
  return static_cast<int>(done);
}

int TRawPacket::WriteToStream(TStream& stream, int size) {
  // Writes from the buffer start, not the current position, clamped to the buffer size.
  int64_t n = size < 0 ? 0 : size;
  if (n > Buffer().Size()) n = Buffer().Size();
  if (n > 0) stream.WriteBuffer(RawData(), n);
  return static_cast<int>(n);
}

RefPtr<IRawPacket> TRawPacket::GetAsPacketClone(int len) {
  // Example: size 100, position 40 and len 0 give a 60-byte view, with the position advanced to
  // 100. When nothing remains, null is returned and the position stays put.
  const int64_t rem = Buffer().Size() - Buffer().Pos();
  int64_t n = len;
  if (n == 0 || n > rem) n = rem;
  if (n <= 0) return nullptr;
  RefPtr<IRawPacket> view(static_cast<IRawPacket*>(CreateCloned(this, n)));
  Buffer().SkipRead(n);
  return view;
}

int64_t TRawPacket::get_Size() { return view_size_ >= 0 ? view_size_ : Buffer().Size(); }

void TRawPacket::set_Size(int64_t new_size) {
  // On a read-only buffer only the reported size changes; the bytes are untouched.
  if (Buffer().ReadOnly()) {
    view_size_ = new_size;
    return;
  }
  Buffer().SetSize(new_size);
}

RefPtr<IRawPacket> NewRawPacket(int64_t size, bool minimize) {
  return RefPtr<IRawPacket>(static_cast<IRawPacket*>(new TRawPacket(size, minimize)));
}

// Yields null for packets that are not TRawPacket.
TRawPacket* RawPacketObject(IRawPacket* p) { return dynamic_cast<TRawPacket*>(p); }

Variant RawPacketAsUnknown(IRawPacket* p) { return Variant::FromUnknown(p, kHintRawPacket); }

IRawPacket* RawPacketOfValue(const Variant& value) noexcept {
  const Variant& v = value.Deref();
  // Only Unknown values qualify, and the interface must cast to IRawPacket.
  if (v.Type() != kVarUnknown) return nullptr;
  return dynamic_cast<IRawPacket*>(v.Intf());
}

}  // namespace vt
