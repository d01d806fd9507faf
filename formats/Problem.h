#pragma once

#include <QString>

#include <utility>

// What an operation found wrong, described as the user is to read it; a default Problem means
// that nothing was. Operations return one; objects that keep state answer bool and keep their
// errorString() instead.
class Problem
{
public:
    Problem() = default;
    explicit Problem(QString description) : text(std::move(description)) {}

    // Whether there is a problem.
    explicit operator bool() const { return !text.isEmpty(); }
    const QString &description() const { return text; }

private:
    QString text;
};
