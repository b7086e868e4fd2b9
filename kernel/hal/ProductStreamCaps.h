// Per-product rows of GetStreamCaps: a product may add capability bits to, or replace,
// the record its HAL class derives for one (direction, stream type). The rows are data:
// a product is supported by adding a line to its class's table, not by code.
#pragma once
#include "hal/AudioHalInterfaces.h"

#define PRODUCT_CAPS_ANY_TYPE static_cast<ULONG>(-1)

typedef enum _PRODUCT_CAPS_ACTION {
    ProductCapsAddMask = 0,     // ulMask is ORed into the derived record's mask
    ProductCapsReplace = 1,     // the row's mask, extra value and feature are the record
} PRODUCT_CAPS_ACTION;

typedef struct _ProductStreamCaps {
    USHORT usVendorId;
    USHORT usProductId;
    ULONG ulDirection;          // 0 render, 1 capture
    ULONG ulStreamType;         // index of StreamTypeName, or PRODUCT_CAPS_ANY_TYPE
    PRODUCT_CAPS_ACTION Action;
    ULONG ulMask;
    ULONG ulExtra;
    ULONG ulFeature;
} ProductStreamCaps, *PProductStreamCaps;

// Any IRQL. Applies every row of the table that names this product, direction and
// stream type to the derived record, in table order.
VOID ApplyProductStreamCaps(const ProductStreamCaps* pRows, ULONG ulRows, USHORT usVendorId, USHORT usProductId,
                            ULONG ulDirection, ULONG ulStreamType, PStreamCapsRecord pRecord);

// The tables of the class 1.0 classes and of the class 2.0 class. No product of this
// build has its own rows yet.
extern const ProductStreamCaps g_Uac1ProductStreamCaps[];
extern const ULONG g_ulUac1ProductStreamCaps;
extern const ProductStreamCaps g_Uac2ProductStreamCaps[];
extern const ULONG g_ulUac2ProductStreamCaps;
