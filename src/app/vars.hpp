// Observable value holders: a widget bound to one shows and edits its value,
// and every change is announced through `changed`.
#pragma once
#include <QObject>
#include <QString>

namespace movelira {

class ValueHolder : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void changed();
};

template <typename T>
class Var : public ValueHolder {
public:
    explicit Var(T initial = T{}, QObject* parent = nullptr) : ValueHolder(parent), value_(initial) {}
    T get() const { return value_; }
    void set(const T& v) {
        if (v == value_) return;
        value_ = v;
        emit changed();
    }

private:
    T value_;
};

using StringVar = Var<QString>;
using BoolVar = Var<bool>;
using IntVar = Var<int>;
using DoubleVar = Var<double>;

}  // namespace movelira
